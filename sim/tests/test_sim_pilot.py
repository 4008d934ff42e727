"""The unmodified pilot in the simulator: it finds its devices, drives the
motor driver at exactly 500 frames per simulated second (all zero while
disarmed), and its attitude
estimate follows the vehicle held by hand at +20 degrees of roll and then
-15 degrees of pitch to within 1 degree of the truth."""
import os
import re
import signal
import struct
import subprocess
import unittest

import drone_harness as h
import simtest as st

SCENARIO = """\
# level while pilot starts, then held at +20 roll, then at -15 pitch
0   hold 0 0
4   hold 20 0
9   hold 0 -15
14  end
"""

SETTLED = ((2.5, 4.0, 0.0, 0.0), (6.5, 9.0, 20.0, 0.0), (11.5, 14.0, 0.0, -15.0))


@unittest.skipUnless(os.path.exists(os.path.join(h.source_dir(), "pilot", "sensing")),
                     "pilot has no device layer in this tree yet")
class PilotInTheSim(h.TestCase):
    def test_devices_motor_rate_and_attitude_hold(self):
        self.root.write("/hold.txt", SCENARIO)
        trace = self.root.p("/trace.csv")
        sim = self.root.start("dronesim", "--no-skyrelay", "--speed", "0", "--scenario", self.root.p("/hold.txt"),
                              "--trace", trace, "--", "debug", "ATT")
        for line in (r"\[HAL\]use icm imu", r"\[HAL\]use dps280 baro", r"\[HAL\]use stm8s motor driver:6"):
            sim.wait_line(line, timeout=20)
        self.assertEqual(sim.wait(timeout=60), 0)
        out = sim.text()
        self.assertIn("[sim] pilot exited with status 0", out)
        self.assertIn("[sim] clean: unmounted, queue removed, no program left", out)
        self.assertEqual(st.mounted_under(self.root.path), [])
        self.assertFalse(st.queue_exists(st.FLOW_QUEUE))
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="no process left")

        # In lockstep every simulated second holds exactly 500 cycles, each
        # with its motor frame (all zero while disarmed), and no cycle is late.
        rates = [(int(a), int(b)) for a, b in re.findall(r"t=(?:[2-9]|1\d)\.0 motor frames (\d+)/s \((\d+)/s", out)]
        self.assertEqual(len(rates), 13, out)
        self.assertEqual(set(rates), {(500, 0)})
        self.assertNotRegex(out, r"\[ERR\]\[MAIN\]run:")
        self.assertIn("[INFO][MAIN]clock: simulated", out)

        # pilot's estimate (its DEBUG attitude lines, 0.1 degree steps) against the truth.
        rows = st.read_trace(trace)
        for lo, hi, roll, pitch in SETTLED:
            window = [r for r in rows if lo <= st.num(r["t"]) < hi]
            self.assertTrue(window and all(r["est_roll"] for r in window), (lo, hi))
            for r in window:
                self.assertAlmostEqual(st.num(r["roll"]), roll, delta=1e-6)
                self.assertAlmostEqual(st.num(r["pitch"]), pitch, delta=1e-6)
                self.assertAlmostEqual(st.num(r["est_roll"]), roll, delta=1.0, msg=r)
                self.assertAlmostEqual(st.num(r["est_pitch"]), pitch, delta=1.0, msg=r)

        png = self.root.p("/hold.png")
        subprocess.check_call(["/usr/bin/python3", os.path.join(h.source_dir(), "sim", "plot_trace.py"), trace, png],
                              stdout=subprocess.DEVNULL)
        with open(png, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    st.main()
