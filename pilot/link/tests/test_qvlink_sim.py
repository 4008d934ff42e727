"""pilot's ground link in the simulator: the attitude that message 1/0
carries follows the vehicle held by hand (level, +20 degrees of roll, then
-15 degrees of pitch) to within 1 degree of the simulator's truth, and 0/1
carries the optical-flow program's version."""
import os
import re
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("DRONE_SOURCE", ""), "sim", "tests"))

import drone_harness as h  # noqa: E402
import simtest as st  # noqa: E402
from qvlink_peer import Peer, decode_attitude  # noqa: E402
# The flight held by hand that the simulator test checks pilot's attitude in.
from test_sim_pilot import SCENARIO, SETTLED  # noqa: E402


class LinkInTheSim(h.TestCase):
    def test_attitude_telemetry_follows_the_truth(self):
        self.root.write("/hold.txt", SCENARIO)
        trace = self.root.p("/trace.csv")
        sim = self.root.start("dronesim", "--no-skyrelay", "--scenario", self.root.p("/hold.txt"),
                              "--trace", trace)
        sim.wait_line(r"qvlink: udp port 9696", timeout=30)
        peer = Peer()
        self.addCleanup(peer.close)
        peer.heartbeats(True)
        sim.wait_line(r"qvlink online", timeout=10)
        peer.send(2, 1, bytes([0, 10]))
        # 0/1 carries the version the simulated flow program sends (1).
        peer.rx.wait(1, 0, count=10, timeout=10)
        mark = peer.rx.mark()
        peer.send(0, 1)
        reply = peer.rx.wait(0, 1, start=mark)[0]
        self.assertEqual(struct.unpack("<HHI", reply[4]), (2, 1, 0))
        self.assertEqual(sim.wait(timeout=60), 0)
        # Simulated time of the status lines against this clock: the
        # earliest-arriving line gives the offset.
        offsets = []
        with sim._cond:
            for when, _, text in sim.lines:
                m = re.search(r"t=(\d+\.\d) motor frames", text)
                if m:
                    offsets.append(when - float(m.group(1)))
        self.assertTrue(offsets, sim.text())
        offset = min(offsets)
        frames = [(f[0] - offset, decode_attitude(f[4])) for f in peer.rx.select(1, 0)]
        rows = st.read_trace(trace)
        for lo, hi, roll, pitch in SETTLED:
            with self.subTest(roll=roll, pitch=pitch):
                truth = [r for r in rows if lo <= st.num(r["t"]) < hi]
                self.assertTrue(truth)
                for r in truth:
                    self.assertAlmostEqual(st.num(r["roll"]), roll, delta=1e-6)
                    self.assertAlmostEqual(st.num(r["pitch"]), pitch, delta=1e-6)
                window = [a for t, a in frames if lo + 0.2 <= t < hi - 0.2]
                self.assertGreater(len(window), 5, (lo, hi, len(frames)))
                for a in window:
                    self.assertAlmostEqual(a["roll"], roll, delta=1.0, msg=a)
                    self.assertAlmostEqual(a["pitch"], pitch, delta=1.0, msg=a)


if __name__ == "__main__":
    st.main()
