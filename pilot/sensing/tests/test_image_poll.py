"""The image-process poll in the simulator (lockstep, this test's own IPC
namespace): until the process answers with command 14 on queue 1235, pilot
sends `0D 00 00 00 02 00 00 00` on queue 1236 every 0.5 s of simulated time;
an answer waiting at start stops the polls before the first one."""
import ctypes
import os
import re
import struct
import sys

SRC = os.environ.get("DRONE_SOURCE", "")
sys.path.insert(0, os.path.join(SRC, "sim", "tests"))

import drone_harness as h  # noqa: E402
import simtest as st  # noqa: E402

POLL = bytes([13, 0, 0, 0, 2, 0, 0, 0])
_libc = ctypes.CDLL(None, use_errno=True)
IPC_CREAT, IPC_NOWAIT = 0o1000, 0o4000


def drain(key):
    out = []
    while True:
        m = st.queue_receive(key)
        if m is None:
            return out
        out.append(m)


def send(key, body):
    qid = _libc.msgget(key, IPC_CREAT | 0o666)
    assert qid >= 0
    buf = struct.pack("<q", 1) + body
    assert _libc.msgsnd(qid, buf, len(body), IPC_NOWAIT) == 0


class ImagePoll(h.TestCase):
    def fly(self, seconds):
        self.root.write("/end.txt", "%.1f end\n" % seconds)
        sim = self.root.start("dronesim", "--no-skyrelay", "--speed", "0",
                              "--scenario", self.root.p("/end.txt"))
        self.assertEqual(sim.wait(timeout=60), 0)
        return sim

    def test_polls_every_half_second_until_answered(self):
        drain(1236)
        sim = self.fly(5.0)
        msgs = drain(1236)
        self.assertTrue(msgs, sim.text())
        self.assertTrue(all(m == (1, POLL) for m in msgs), msgs)
        # pilot's loop starts within the first simulated second: 8 to 10
        # polls in the 5 s, one per 0.5 s from then on.
        start = re.search(r"pilot main:", sim.text())
        self.assertIsNotNone(start)
        self.assertGreaterEqual(len(msgs), 8, msgs)
        self.assertLessEqual(len(msgs), 10, msgs)

    def test_an_answer_stops_the_polls(self):
        drain(1236)
        drain(1235)
        send(1235, bytes([14, 0, 0, 0, 0, 0, 0, 0]))
        self.fly(3.0)
        self.assertEqual(drain(1236), [])
        self.assertEqual(drain(1235), [])  # the answer was taken


if __name__ == "__main__":
    st.main()
