"""The flight log in the lockstep simulator: its time stamps are simulated
time, so SYS records come every 0.1 s of it exactly, and scripts/flightlog
reads the same records as the test's own decoder."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.environ.get("DRONE_SOURCE", ""), "sim", "tests"))

import drone_harness as h  # noqa: E402
import flight  # noqa: E402
import simtest as st  # noqa: E402
from test_flightlog import NAMES, decode, text  # noqa: E402


class LogInTheSim(flight.FlightTest):
    def test_sys_every_tenth_of_simulated_time(self):
        f = self.fly()
        f.run_to(1.0)
        f.run_until(r"log_thread_main ok:/mnt/log.bin")
        f.run_to(6.0)
        f.finish(at=6.0)
        data = self.root.read("/mnt/log.bin")
        recs, rest = decode(data)
        self.assertLess(rest, 72)
        sys_t = [r[1][0] for r in recs if r[0] == "SYS"]
        self.assertGreater(len(sys_t), 40)
        for a, b in zip(sys_t, sys_t[1:]):
            self.assertAlmostEqual(b - a, 0.1, delta=0.0021)
        # Disarmed on the ground: SYS and MSG only; the MSG lines are
        # pilot's console lines, at the simulated time they were printed.
        self.assertEqual({r[0] for r in recs}, {"SYS", "MSG"})
        console = f.lines(r"^\[(INFO|ERR)\]")
        msgs = [text(r[1][2]).rstrip("\r\n") for r in recs if r[0] == "MSG"]
        texts = [t.split("]", 1)[1] for _, t in console]
        self.assertEqual(msgs, texts[texts.index("[LOG]log_init"):][:len(msgs)])
        tool = os.path.join(h.source_dir(), "scripts", "flightlog")
        run = self.root.run(["/usr/bin/python3", tool, "info", self.root.p("/mnt/log.bin")])
        counts = {l.split()[1]: int(l.split()[4]) for l in run.output("out")[2:-1]}
        self.assertEqual(counts["SYS"], len(sys_t))
        self.assertEqual(counts["MSG"], len(msgs))
        self.assertEqual(sum(counts.values()) - 1, len(recs))
        self.assertEqual(set(counts), set(NAMES.values()))


if __name__ == "__main__":
    st.main()
