"""The simulator in lockstep with pilot, and the flight-test library on it:
holds at a simulated time and on a console line, actions that apply at the
held time exactly, the same run at any speed, the artefacts of a failed
check, a pilot that stops answering, and pilot's clock without a page."""
import glob
import io
import math
import os
import re
import shutil
import signal
import subprocess
import time
import unittest

import numpy as np

import drone_harness as h
import flight
import simtest as st


def rows_at(tr, t):
    return int(np.argmin(np.abs(tr["t"] - t)))


def threads(pid):
    names = []
    for comm in glob.glob("/proc/%d/task/*/comm" % pid):
        try:
            with open(comm) as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


SHORT_HOLD = """\
0   hold 0 0
1.5 hold 20 0
3   hold 0 -15
4   release
10  end
"""

# Columns that must come out the same on every run: truth, motor outputs,
# served sensor values, pilot's estimate and the counters.
SAME = ("t", "x", "y", "z", "vn", "ve", "vd", "roll", "pitch", "yaw", "p", "q", "r", "fx", "fy", "fz",
        "cmd0", "cmd1", "cmd2", "cmd3", "mot0", "mot1", "mot2", "mot3", "heater", "imu_temp", "baro_pa",
        "sonar", "flow_x", "flow_y", "batt_v", "held", "on_ground", "est_roll", "est_pitch", "est_yaw",
        "frames", "imu_reads", "baro_reads")


class FlightLibrary(flight.FlightTest):
    def test_action_at_a_held_time_shows_in_the_trace_at_that_time(self):
        f = self.fly(trace_rate=1000)
        self.assertEqual(f.held_at, 0.0)
        self.assertEqual(f.run_to(1.0), 1.0)
        f.act("hold 20 0", "cut imu")
        f.finish(at=1.2)
        tr = f.trace()
        i = rows_at(tr, 1.0)
        self.assertAlmostEqual(tr["t"][i], 1.0, places=6)
        self.assertTrue(np.all(tr["held"][:i] == 0))
        self.assertTrue(np.all(tr["held"][i:] == 1))
        # pilot's cycle at 0.998 read the IMU (seen from the row of 0.999 on);
        # the cycle at 1.000 already found it cut.
        reads = tr["imu_reads"]
        self.assertEqual(reads[i] - reads[i - 2], 1)
        self.assertTrue(np.all(reads[i:] == reads[i]))
        self.assertEqual(tr["t"][-1], 1.2)
        self.assertIn("[sim] t=1.000 control: cut", f.output())

    def test_a_run_held_on_a_line_resumes_with_the_next_cycle(self):
        f = self.fly(trace_rate=1000, pilot_args=("debug", "MAIN"))
        t, line = f.run_until(r"\[BARO\]ground:")
        self.assertRegex(line, r"^\[INFO\]\[BARO\]ground:")
        self.assertEqual(f.lines(r"\[BARO\]ground:"), [(t, line)])  # stamped with its cycle's time
        f.act("cut imu")
        f.finish(at=t + 2.0)
        tr = f.trace()
        i = rows_at(tr, t)
        frames, reads = tr["frames"], tr["imu_reads"]
        # The cycle at t wrote its frame and read the IMU; the next cycle came
        # 2 ms later, found the IMU cut and still wrote its frame.
        self.assertEqual(frames[i + 2] - frames[i], 1)
        self.assertEqual(frames[i + 4] - frames[i + 2], 1)
        self.assertEqual(reads[i + 2] - reads[i], 1)
        self.assertTrue(np.all(reads[i + 2:] == reads[i + 2]))
        stats = f.lines(r"^\[DEBUG\]\[MAIN\]loop t:")
        self.assertGreaterEqual(len(stats), 2)
        for _, text in stats:
            self.assertRegex(text, r" skip:0 late:0 ")
        self.assertEqual(f.lines(r"^\[ERR\]\[MAIN\]run:"), [])

    def test_the_same_run_at_any_speed(self):
        self.root.write("/hold.txt", SHORT_HOLD)
        runs = []
        for speed in (0, 0, 1):
            # Each run starts from the same board: no files of the run before.
            for d in ("/netPrivate", "/tmp", "/mnt"):
                shutil.rmtree(self.root.p(d))
                os.makedirs(self.root.p(d))
            f = self.fly("--scenario", self.root.p("/hold.txt"), speed=speed, pilot_args=("debug", "ATT"))
            f.finish(at=4.5)
            tr = f.trace()
            # The flight-log thread's own lines fall between the loop's
            # wherever that thread is scheduled: left out.
            lines = [(t, text) for t, text in f.lines()
                     if not re.search(r"\[LOG\](log_thread_main ok|log thread killed)", text)]
            runs.append((tr, lines, speed))
        tr0, lines0, _ = runs[0]
        self.assertGreater(len(lines0), 40)
        self.assertEqual(len(tr0["t"]), 451)
        for tr, lines, speed in runs[1:]:
            with self.subTest(speed=speed):
                for col in SAME:
                    np.testing.assert_array_equal(tr[col], tr0[col], err_msg=col)
                self.assertEqual(lines, lines0)

    def test_every_serial_frame_is_whole_in_pilots_first_cycle_after_it(self):
        f = self.fly(pilot_args=("debug", "HAL"))
        f.run_to(1.5)
        sent = [(t, data) for t, port, d, data in st.serial_capture(self.root.p("/.sim/serial.cap"))
                if port == 2 and d == 0 and t <= 1.4]
        rx = []
        for t, text in f.lines(r"^\[DEBUG\]\[HAL\]uart2 rx:"):
            m = re.match(r"^\[DEBUG\]\[HAL\]uart2 rx:(\d+)((?: [0-9a-f]{2})*)$", text)
            self.assertTrue(m, text)
            data = bytes(int(b, 16) for b in m.group(2).split())
            self.assertEqual(len(data), int(m.group(1)))
            rx.append((t, data))
        self.assertGreater(len(sent), 100)
        for t, data in sent:
            first = next((r for r in rx if r[0] >= t - 1e-9), None)
            self.assertIsNotNone(first, t)
            # pilot's cycles come every 2 ms from t = 0.002: the first one
            # at or after t is the one that sees the bytes.
            self.assertAlmostEqual(first[0], max(0.002, math.ceil(t / 0.002 - 1e-6) * 0.002), places=6)
            self.assertIn(data, first[1], (t, data.hex(), first))
        f.finish()

    def test_a_failing_check_leaves_trace_plot_and_output(self):
        class Failing(flight.FlightTest):
            def test_fails(inner):
                f = inner.fly()
                f.finish(at=0.5)
                inner.assertEqual(1, 2)

        where = flight.artefact_dir(Failing("test_fails"))
        shutil.rmtree(where, ignore_errors=True)
        result = unittest.TestResult()
        Failing("test_fails").run(result)
        self.assertEqual(len(result.failures), 1)
        self.addCleanup(shutil.rmtree, where, True)
        for name in ("trace.csv", "trace.png", "output.txt"):
            self.assertTrue(os.path.exists(os.path.join(where, name)), name)
        with open(os.path.join(where, "trace.png"), "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")
        with open(os.path.join(where, "output.txt")) as f:
            self.assertIn("[sim] scenario ended: stopping", f.read())

    def test_start_up_pause_runs_on_simulated_time(self):
        f = self.fly()
        pid = int(f.sim.wait_line(r"started pilot \(pid (\d+)\)").group(1))
        f.run_to(0.99)
        self.assertIn("pilot-main", threads(pid))
        self.assertNotIn("pilot-log", threads(pid))
        f.run_to(1.01)
        h.wait_until(lambda: "pilot-log" in threads(pid), timeout=10, what="pilot-log started")
        f.finish()

    def test_a_pilot_that_stops_answering_ends_the_run(self):
        f = self.fly()
        pid = int(f.sim.wait_line(r"started pilot \(pid (\d+)\)").group(1))
        f.run_to(0.5)
        os.kill(pid, signal.SIGSTOP)
        f.act("go")
        self.assertEqual(f.sim.wait(timeout=30), 1)
        out = f.sim.text()
        m = re.search(r"\[sim\] pilot stopped answering \((\d+) s without a cycle\) at t=(\d+\.\d+)", out)
        self.assertTrue(m, out[-2000:])
        self.assertGreaterEqual(float(m.group(2)), 0.5)
        self.assertIn("[sim] clean: unmounted, queue removed, no program left", out)
        self.assertEqual(st.mounted_under(self.root.path), [])
        self.assertFalse(self.root.exists("/.sim/clock"))
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="no process left")


    def test_pilot_ends_when_the_simulator_is_gone(self):
        # Nobody will ever grant pilot-main's sleep: pilot stops by itself
        # instead of waiting for ever.
        f = self.fly()
        pid = int(f.sim.wait_line(r"started pilot \(pid (\d+)\)").group(1))
        f.run_to(0.5)
        f.sim.proc.kill()
        f.sim.proc.wait(10)

        def ended():
            try:
                with open("/proc/%d/stat" % pid) as st_file:
                    return st_file.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
            except OSError:
                return True
        h.wait_until(ended, timeout=15, what="pilot ended")


class OwnClock(h.TestCase):
    def test_free_clock_gives_pilot_no_page(self):
        sim = self.root.start("dronesim", "--no-skyrelay", "--free-clock", "--duration", "1.5")
        pid = int(sim.wait_line(r"started pilot \(pid (\d+)\)", timeout=20).group(1))
        sim.wait_line(r"\[INFO\]\[MAIN\]pilot main:", timeout=20)
        with open("/proc/%d/environ" % pid, "rb") as f:
            self.assertNotIn(b"DRONE_SIM_CLOCK=", f.read())
        self.assertEqual(sim.wait(timeout=30), 0)
        out = sim.text()
        self.assertIn("[sim] clock: pilot on its own clock, speed 1x", out)
        self.assertNotIn("clock: simulated", out)
        self.assertFalse(self.root.exists("/.sim/clock"))

    def test_a_clock_variable_that_names_no_page(self):
        self.root.write("/zeros", b"\0" * 4096)
        for target in (self.root.p("/missing"), self.root.p("/zeros"), self.root.p("/")):
            with self.subTest(target=target):
                proc = self.root.start("pilot", "debug", "MAIN", env={"DRONE_SIM_CLOCK": target})
                proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=30)
                self.assertIn("[ERR][MAIN]clock: no page in DRONE_SIM_CLOCK", proc.output())
                self.assertNotIn("[INFO][MAIN]clock: simulated", proc.output())
                # It runs on the monotonic clock: the loop's statistics come
                # every second of it.
                proc.wait_line(r"^\[DEBUG\]\[MAIN\]loop t:", timeout=30)
                proc.stop(signal.SIGINT)


if __name__ == "__main__":
    st.main()
