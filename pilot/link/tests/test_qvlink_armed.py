"""pilot's ground link through a take-off by the remote's key in the lockstep
simulator: message 1/0, read by the independent peer, reports disarmed in
stop before the key, then armed in take-off and armed in position hold, in
the order the console announced those modes."""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("DRONE_SOURCE", ""), "sim", "tests"))

import flight  # noqa: E402
import simtest as st  # noqa: E402
from qvlink_peer import Peer, decode_attitude  # noqa: E402
from test_flight_modes import wait_for  # noqa: E402

POSHOLD, TAKEOFF = 2, 3


def states(peer):
    """(armed, mode) of every 1/0 frame so far."""
    return [(a["armed"], a["mode"]) for a in map(decode_attitude, (fr[4] for fr in peer.rx.select(1, 0)))]


class ArmedTelemetry(flight.FlightTest):
    def test_armed_and_mode_follow_a_take_off_by_key(self):
        f = self.fly()
        peer = Peer()
        self.addCleanup(peer.close)
        peer.heartbeats(True)
        peer.send(2, 1, bytes([0, 10]))  # 1/0 at 10 Hz
        wait_for(self, f, r"alt_abs bias ready", 10.0)
        wait_for(self, f, r"qvlink online", 10.0)
        peer.rx.wait(1, 0, count=3, timeout=flight.WAIT_S)
        before = len(peer.rx.select(1, 0))
        f.act("key 1")
        t_now = wait_for(self, f, r"takeoff now", f.held_at + 3.0)
        t_ph = wait_for(self, f, r"poshold init", t_now + 8.0)
        # Long enough in position hold for a few frames of 1/0 to arrive.
        f.run_to(round(t_ph + 1.0, 3))
        # Datagrams sent before the hold may still be on their way.
        deadline = time.monotonic() + 10.0
        while (1, POSHOLD) not in states(peer) and time.monotonic() < deadline:
            with peer.rx.cond:
                peer.rx.cond.wait(0.1)
        f.finish(at=round(f.held_at + 0.2, 3))
        seen = states(peer)
        on_ground = seen[:before]
        self.assertTrue(on_ground)
        # The console's mode changes: (new, previous).
        sets = [tuple(int(x) for x in re.match(r".*set mode:(\d+)\((\d+)\)", line).groups())
                for _, line in f.lines(r"^\[INFO\]\[CON\]set mode:")]
        self.assertEqual([m for m, _ in sets[-2:]], [TAKEOFF, POSHOLD], sets)
        self.assertEqual(set(on_ground[-3:]), {(0, sets[-2][1])}, on_ground)
        changes = [s for i, s in enumerate(seen) if i == 0 or s != seen[i - 1]]
        self.assertEqual(changes[-2:], [(1, TAKEOFF), (1, POSHOLD)], changes)


if __name__ == "__main__":
    st.main()
