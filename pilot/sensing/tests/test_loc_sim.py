"""Local positioning end to end: the simulator's UWB receiver on ttyS0
reports (1.5, -0.8) at 50 Hz in pieces split at random byte boundaries;
after about a second of simulated time pilot's ground link carries that
position in messages 1/0 (floats at 43 and 47) and 1/8 (centimetres)."""
import os
import re
import struct
import sys

SRC = os.environ.get("DRONE_SOURCE", "")
sys.path.insert(0, os.path.join(SRC, "sim", "tests"))
sys.path.insert(0, os.path.join(SRC, "pilot", "link", "tests"))

import drone_harness as h  # noqa: E402
import simtest as st  # noqa: E402
from qvlink_peer import Peer, decode_attitude  # noqa: E402

DURATION = 4.0


class LocalPositioning(h.TestCase):
    def test_uwb_position_reaches_the_ground_link(self):
        sim = self.root.start("dronesim", "--no-skyrelay", "--uwb", "1.5,-0.8",
                              "--duration", str(DURATION))
        sim.wait_line(r"qvlink: udp port 9696", timeout=30)
        self.assertIn("uwb: type-2 frames at 50 Hz on ttyS0", sim.text())
        peer = Peer()
        self.addCleanup(peer.close)
        peer.heartbeats(True)
        sim.wait_line(r"qvlink online", timeout=10)
        peer.send(2, 1, bytes([0, 10]))
        peer.send(2, 1, bytes([8, 10]))
        self.assertEqual(sim.wait(timeout=60), 0)
        self.assertIn("[INFO][HAL]use uwb dmd", sim.text())
        # Simulated time of each frame, from the earliest status line.
        offsets = []
        with sim._cond:
            for when, _, text in sim.lines:
                m = re.search(r"t=(\d+\.\d) motor frames", text)
                if m:
                    offsets.append(when - float(m.group(1)))
        self.assertTrue(offsets, sim.text())
        offset = min(offsets)
        late = [(f[0] - offset, f[4]) for f in peer.rx.select(1, 0) if f[0] - offset >= 1.5]
        self.assertGreater(len(late), 5)
        for t, p in late:
            loc = decode_attitude(p)["loc"]
            self.assertAlmostEqual(loc[0], 1.5, delta=0.01, msg=(t, loc))
            self.assertAlmostEqual(loc[1], -0.8, delta=0.01, msg=(t, loc))
        late8 = [f[4] for f in peer.rx.select(1, 8) if f[0] - offset >= 1.5]
        self.assertGreater(len(late8), 5)
        for p in late8:
            x, y = struct.unpack_from("<2h", p, 0)
            self.assertEqual(x, 150)
            # Centimetres truncated toward zero: -0.79999 m gives -79.
            self.assertIn(y, (-80, -79))


if __name__ == "__main__":
    st.main()
