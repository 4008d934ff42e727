"""The status light in the simulator, read from the bytes pilot writes on
ttyS1 (the simulator's serial capture, stamped in simulated time). With the
remote off and no ground link, channel 3 blinks at 0.5 s; once the link is
online, exactly one frame `CD 03 00 00 FF 06 00 00 00 00 00 08` follows and
nothing else (the same steady pattern is not sent again)."""
import os
import sys

SRC = os.environ.get("DRONE_SOURCE", "")
sys.path.insert(0, os.path.join(SRC, "sim", "tests"))
sys.path.insert(0, os.path.join(SRC, "pilot", "link", "tests"))

import drone_harness as h  # noqa: E402
import simtest as st  # noqa: E402
from qvlink_peer import Peer  # noqa: E402

SCENARIO = """\
0  remote off
10.5  end
"""
ONLINE = bytes([0xCD, 3, 0, 0, 0xFF, 6, 0, 0, 0, 0, 0, 0x08])


def light_frames(path):
    """(time, 12-byte frame) for each whole light frame pilot wrote on ttyS1."""
    stream = []
    for t, port, direction, data in st.serial_capture(path):
        if port == 1 and direction == 1:
            stream += [(t, b) for b in data]
    out = []
    i = 0
    while i + 12 <= len(stream):
        if stream[i][1] != 0xCD:
            i += 1
            continue
        f = bytes(b for _, b in stream[i:i + 12])
        if sum(f[1:11]) & 0xFF == f[11]:
            out.append((stream[i][0], f))
            i += 12
        else:
            i += 1
    return out


def lit(frame):
    return tuple(frame[2:5])


class StatusLight(h.TestCase):
    def test_no_link_blinks_then_online_sends_one_frame(self):
        self.root.write("/light.txt", SCENARIO)
        sim = self.root.start("dronesim", "--no-skyrelay", "--scenario", self.root.p("/light.txt"))
        sim.wait_line(r"qvlink: udp port 9696", timeout=30)
        # The gyro bias settles after 6 s at rest (IMU status 5 before: the
        # light alternates channels 2 and 3).
        sim.wait_line(r"\[IMU\]gyro cal done", timeout=30)
        sim.wait_line(r"t=8\.0 motor frames", timeout=30)
        peer = Peer()
        self.addCleanup(peer.close)
        peer.heartbeats(True)
        self.assertEqual(sim.wait(timeout=60), 0)
        frames = light_frames(self.root.p("/.sim/serial.cap"))
        self.assertTrue(frames)
        # The online frame is the last one, sent once.
        t_online, last = frames[-1]
        self.assertEqual(last, ONLINE, frames)
        self.assertGreater(t_online, 8.0)
        self.assertNotEqual(frames[-2][1], ONLINE, frames)
        before = frames[:-1]

        def alternating(rows, a, b):
            self.assertGreaterEqual(len(rows), 3, before)
            for (t0, x), (t1, y) in zip(rows, rows[1:]):
                self.assertIn(x, (a, b), rows)
                self.assertNotEqual(x, y, rows)
                self.assertAlmostEqual(t1 - t0, 0.5, delta=0.011, msg=rows)

        # Bias not ready: channels 2 and 3 alternate; then, with no link,
        # channel 3 blinks.
        alternating([(t, lit(f)) for t, f in before if t < 6.0], (0, 255, 0), (0, 0, 255))
        alternating([(t, lit(f)) for t, f in before if t >= 7.0], (0, 0, 255), (0, 0, 0))
        for t, f in before:
            self.assertEqual(f[1], 3)
            self.assertEqual(f[5:11], bytes([6, 0, 0, 0, 0, 0]))


if __name__ == "__main__":
    st.main()
