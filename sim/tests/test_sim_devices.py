"""The simulator's world seen from pilot's side, without pilot: its devices
read back with struct, its serial port, its flow queue, a scenario, the trace
and the plot, and what a stop of each kind leaves behind."""
import os
import re
import signal
import struct
import subprocess
import threading
import time

import drone_harness as h
import simtest as st


class SimDevices(h.TestCase):
    def start_sim(self, *args, pilot=None):
        argv = ["--status", "0.5"]
        if pilot is None:
            argv.append("--no-pilot")
        else:
            argv += ["--pilot", pilot[0]]
        argv += ["--no-skyrelay"] + list(args)
        if pilot is not None:
            argv += ["--"] + pilot[1:]
        sim = self.root.start("dronesim", *argv)
        sim.wait_line(r"^\[sim\] ready", timeout=20)
        return sim

    def assert_clean(self, sim):
        out = sim.text()
        self.assertIn("[sim] clean: unmounted, queue removed, no program left", out)
        self.assertEqual(st.mounted_under(self.root.path), [])
        self.assertFalse(st.queue_exists(st.FLOW_QUEUE))
        for dev in ("icm_imu", "dps280", "STM8s", "ttyS0", "ttyS1", "ttyS2"):
            self.assertFalse(self.root.exists("/dev/" + dev), dev)
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="no process left")

    def test_devices_serial_flow_and_clean_stop(self):
        trace = self.root.p("/trace.csv")
        sim = self.start_sim("--trace", trace)

        # The calibration the simulator writes is the IMU's own bias, in pilot's file format.
        calib = self.root.read("/netPrivate/param_calib").decode()
        self.assertTrue(calib.startswith("ACC_OFFSET_X 0.0800 \r\nACC_OFFSET_Y -0.0600 \r\nACC_OFFSET_Z 0.1500 \r\n"),
                        calib)
        self.assertIn("ACC_CALIB_STATUS 1.0000 \r\n", calib)

        # IMU: level at rest, the accelerometer reads -g plus its bias; every
        # read answers with a fresh 16-byte sample.
        fd = os.open(self.root.p("/dev/icm_imu"), os.O_RDONLY)
        recs = [os.read(fd, 64) for _ in range(200)]
        os.close(fd)
        self.assertTrue(all(len(r) == 16 for r in recs))
        samples = [st.imu_body(r) for r in recs]
        mean = lambda k, i: sum(s[k][i] for s in samples) / len(samples)
        for i, want in enumerate((0.08, -0.06, -st.G + 0.15)):
            self.assertAlmostEqual(mean(0, i), want, delta=0.01)
        for i, want in enumerate((0.004, -0.003, 0.002)):
            self.assertAlmostEqual(mean(1, i), want, delta=0.0005)
        self.assertGreater(len(set(recs)), 100)  # noise: no two alike, mostly
        self.assertEqual(samples[0][3], 3)
        self.assertAlmostEqual(samples[0][2], 27.0, delta=0.5)

        # Barometer: the standard atmosphere at the home altitude.
        fd = os.open(self.root.p("/dev/dps280"), os.O_RDONLY)
        rec = os.read(fd, 40)
        os.close(fd)
        self.assertEqual(len(rec), 40)
        pa, temp = st.dps280_pressure(rec)
        self.assertAlmostEqual(pa, st.standard_pressure(50.0), delta=6)
        self.assertAlmostEqual(temp, 29.0, delta=1.0)

        # Serial port 2: the co-processor's sonar/battery (25 Hz) and the
        # remote (50 Hz); telemetry written back ends up in the trace.
        tty = os.open(self.root.p("/dev/ttyS2"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        os.write(tty, st.telemetry_frame(7, 12.3, -4.5, 90.0))
        data, t_end = b"", time.monotonic() + 2.0
        while time.monotonic() < t_end:
            try:
                data += os.read(tty, 4096)
            except BlockingIOError:
                time.sleep(0.01)
        os.close(tty)
        frames = st.radio_frames(data)
        sonar = [p for tag, p in frames if tag == 0xFB and p[0] == 5]
        remote = [(tag, p) for tag, p in frames if tag < 100 and p[0] == 1]
        self.assertGreater(len(sonar), 10)
        self.assertGreater(len(remote), 20)
        # In simulated time (the capture of the line) the periods are exact,
        # however busy the machine: 40 ms and 20 ms.
        sent = st.timed_radio_frames(st.serial_capture(self.root.p("/.sim/serial.cap")))
        for times, period in (([t for t, tag, p in sent if tag == 0xFB and p[0] == 5], 0.040),
                              ([t for t, tag, p in sent if tag < 100 and p[0] == 1], 0.020)):
            self.assertGreater(len(times), 20)
            gaps = {round(b - a, 6) for a, b in zip(times, times[1:])}
            self.assertEqual(gaps, {period})
        rng, quality = struct.unpack_from("<HH", sonar[-1], 1)
        self.assertEqual(rng, 3)  # 3 cm: the sensor above the feet
        self.assertGreater(quality, 100)
        volts = (sonar[-1][7] * 256 + sonar[-1][8]) * 0.0088623045
        self.assertAlmostEqual(volts, 8.0, delta=0.05)
        chans = struct.unpack_from("<4H", remote[-1][1], 2)
        self.assertEqual(chans, (500, 500, 500, 500))
        self.assertEqual(len({tag for tag, _ in remote}), 1)  # no key: the sequence stays

        # Flow on queue 1234: 28-byte body, version 1.
        msg = h.wait_until(lambda: st.queue_receive(st.FLOW_QUEUE), timeout=5, what="a flow message")
        self.assertEqual(msg[0], 1)
        self.assertEqual(len(msg[1]), 28)
        self.assertEqual(struct.unpack_from("<H", msg[1], 0)[0], 1)

        # Motor driver: frames at 0.5 with the heater at 200/249.
        stop = threading.Event()

        def motors():
            fd = os.open(self.root.p("/dev/STM8s"), os.O_RDWR)
            nxt = time.monotonic()
            while not stop.is_set():
                os.write(fd, bytes([0x7D, 0x7D, 0x7D, 0x7D, 0, 200]))
                nxt += 0.002
                time.sleep(max(0.0, nxt - time.monotonic()))
            self.feedback = os.read(fd, 6)
            os.close(fd)

        mark = sim.mark()
        writer = threading.Thread(target=motors)
        writer.start()
        try:
            sim.wait_line(r"motor frames \d+/s", start=mark, timeout=5)  # a partial second
            m = sim.wait_line(r"t=([\d.]+) motor frames (\d+)/s \((\d+)/s non-zero\) out 0\.500 0\.500 0\.500 "
                              r"0\.500 heater 0\.80 imu ([\d.]+)C", start=sim.mark(), timeout=5)
            # A second of simulated time with the heater on.
            m2 = sim.wait_line(r"t=%d\.\d motor frames .* heater 0\.80 imu ([\d.]+)C" % (float(m.group(1)) + 1),
                               start=sim.mark(), timeout=20)
        finally:
            stop.set()
            writer.join()
        # The frames come at the test's wall-clock pace, the status counts
        # them per simulated second (which a busy machine stretches): some,
        # and every one of them non-zero.
        self.assertGreater(int(m.group(2)), 0, m.group(0))
        self.assertEqual(m.group(2), m.group(3))
        self.assertEqual(self.feedback[0:2], b"\0\0")
        self.assertTrue(all(110 <= b <= 125 for b in self.feedback[2:]), self.feedback)  # output x 250, lagging
        self.assertGreater(float(m2.group(1)), 28.0)  # the heater warms the die

        self.assertEqual(sim.stop(signal.SIGINT, timeout=15), 0)
        self.assert_clean(sim)

        rows = st.read_trace(trace)
        self.assertGreater(len(rows), 300)
        tel = [st.num(r["tel_roll"]) for r in rows if r["tel_roll"]]
        self.assertTrue(tel and tel[-1] == 12.3, tel[-3:])
        self.assertAlmostEqual(st.num(rows[-1]["mot0"]), 0.5, delta=0.01)

    def test_remote_and_battery_through_the_live_control_file(self):
        sim = self.start_sim()
        control = self.root.p("/.sim/control")
        tty = os.open(self.root.p("/dev/ttyS2"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        self.addCleanup(os.close, tty)

        def say(line, seconds=0.5):
            mark = sim.mark()
            with open(control, "w") as f:
                f.write(line + "\n")
            sim.wait_line(r"control: ", start=mark, timeout=5)
            try:
                while os.read(tty, 4096):
                    pass
            except BlockingIOError:
                pass
            data, t_end = b"", time.monotonic() + seconds
            while time.monotonic() < t_end:
                try:
                    data += os.read(tty, 4096)
                except BlockingIOError:
                    time.sleep(0.01)
            frames = st.radio_frames(data)
            return ([(tag, p) for tag, p in frames if tag < 100 and p[0] == 1],
                    [p for tag, p in frames if tag == 0xFB and p[0] == 5])

        remote, _ = say("sticks 0.5 -0.25 0 1")
        seq = remote[-1][0]
        self.assertEqual(struct.unpack_from("<4H", remote[-1][1], 2), (750, 625, 500, 1000))

        # A key press is a new sequence number carrying the key for a moment;
        # the remote then repeats that number with no key. One frame with the
        # old number and no key comes first (it primes a stream pilot reset).
        remote, _ = say("key 1", seconds=0.8)
        keyed = [(tag, p[10]) for tag, p in remote]
        prime = keyed.index((seq, 0)) if (seq, 0) in keyed else -1
        self.assertEqual(keyed[:prime + 1], [(seq, 0)] * (prime + 1))
        keyed = keyed[prime + 1:]
        self.assertTrue(all(tag == seq % 99 + 1 for tag, _ in keyed), keyed)
        keys = [k for _, k in keyed]
        self.assertIn(1, keys)
        self.assertEqual(keys[-1], 0)
        self.assertEqual(keys[keys.index(1):].count(1), len([k for k in keys if k == 1]))  # one run of 1s

        _, sonar = say("battery 7.0")
        volts = (sonar[-1][7] * 256 + sonar[-1][8]) * 0.0088623045
        self.assertAlmostEqual(volts, 7.0, delta=0.05)

        remote, sonar = say("remote off")
        self.assertLessEqual(len(remote), 2)  # the frames in flight when it went off
        self.assertTrue(sonar)  # the co-processor itself goes on

        mark = sim.mark()
        with open(control, "w") as f:
            f.write("fly high\n")
        sim.wait_line(r"\[sim\] control: unknown action 'fly'", start=mark, timeout=5)
        self.assertEqual(sim.stop(signal.SIGTERM), 0)
        self.assert_clean(sim)
        self.assertFalse(os.path.exists(control))

    def test_scenario_hold_cut_end_and_plot(self):
        self.root.write("/hold.txt", "0.2 hold 20 0\n1.5 cut imu 0.6\n+1.0 end\n")
        trace = self.root.p("/trace.csv")
        sim = self.start_sim("--scenario", self.root.p("/hold.txt"), "--trace", trace)
        fd = os.open(self.root.p("/dev/icm_imu"), os.O_RDONLY)

        def held():
            rec = os.read(fd, 16)
            return len(rec) == 16 and abs(st.imu_body(rec)[0][1] - (-st.G * 0.34202 - 0.06)) < 0.1
        h.wait_until(held, timeout=5, what="gravity of a 20 degree roll")
        h.wait_until(lambda: os.read(fd, 16) == b"", timeout=5, what="the IMU cut")
        h.wait_until(lambda: len(os.read(fd, 16)) == 16, timeout=5, what="the IMU back")
        os.close(fd)
        self.assertEqual(sim.wait(timeout=10), 0)
        self.assertIn("[sim] scenario ended: stopping", sim.text())
        self.assert_clean(sim)

        rows = st.read_trace(trace)
        late = [r for r in rows if st.num(r["t"]) > 1.0]
        self.assertTrue(late)
        self.assertTrue(all(abs(st.num(r["roll"]) - 20) < 0.01 and r["held"] == "1" for r in late))
        png = self.root.p("/trace.png")
        subprocess.check_call(["/usr/bin/python3", os.path.join(h.source_dir(), "sim", "plot_trace.py"), trace, png],
                              stdout=subprocess.DEVNULL)
        with open(png, "rb") as f:
            head = f.read(24)
        self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n")
        self.assertGreater(struct.unpack(">II", head[16:24])[0], 500)  # width

    def test_motor_frames_fly_the_model_downwind(self):
        # Frames a little above hover lift the model off; the scenario's wind
        # then carries it east while the ground holds it until lift-off.
        self.root.write("/wind.txt", "0 wind 0 3 0\n3 end\n")
        trace = self.root.p("/trace.csv")
        # Held at t = 0 until the first frame is in: the motors run from the
        # start however late this script gets to write (each frame holds
        # until the next).
        sim = self.start_sim("--paused", "--scenario", self.root.p("/wind.txt"), "--trace", trace)
        sim.wait_line(r"^\[sim\] held at t=0\.000", timeout=20)
        fd = os.open(self.root.p("/dev/STM8s"), os.O_RDWR)
        n = int(0.56 * 1000)
        frame = bytes([n >> 2] * 4 + [(n & 3) * 0x55, 0])
        os.write(fd, frame)
        with open(self.root.p("/.sim/control"), "w") as f:
            f.write("go\n")
        try:
            while sim.running():
                os.write(fd, frame)
                time.sleep(0.002)
        except OSError:  # the file system went away with the end of the run
            pass
        try:
            os.close(fd)
        except OSError:
            pass
        self.assertEqual(sim.wait(timeout=10), 0)
        rows = st.read_trace(trace)
        first_up = next(r for r in rows if r["on_ground"] == "0")
        last = rows[-1]
        self.assertLess(st.num(first_up["t"]), 1.0)
        self.assertGreater(st.num(last["alt"]), 0.3)
        self.assertGreater(st.num(last["ve"]), 0.3)
        self.assertLess(abs(st.num(last["vn"])), 0.05)
        self.assertLess(abs(st.num(last["roll"])), 0.5)

    def test_uncalibrated_start_leaves_no_calibration(self):
        self.root.write("/netPrivate/param_calib", "ACC_OFFSET_X 1.0000 \r\n")
        sim = self.start_sim("--uncalibrated")
        self.assertFalse(self.root.exists("/netPrivate/param_calib"))
        sim.stop(signal.SIGTERM)
        self.assert_clean(sim)

    def test_bad_scenario_is_refused_before_anything_starts(self):
        self.root.write("/bad.txt", "0 hold 20\n")
        sim = self.root.run("dronesim", "--no-pilot", "--scenario", self.root.p("/bad.txt"))
        self.assertEqual(sim.rc, 2)
        self.assertIn("line 1: wrong number of arguments for 'hold'", sim.text())
        self.assertFalse(self.root.exists("/.sim"))

    def test_ctrl_c_stops_the_programs_it_started(self):
        sim = self.start_sim(pilot=["/bin/sleep", "600"])
        sleeper = int(sim.wait_line(r"started pilot \(pid (\d+)\)").group(1))
        os.killpg(sim.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
        self.assertEqual(sim.wait(timeout=15), 0)
        self.assertFalse(os.path.exists("/proc/%d" % sleeper) and
                         open("/proc/%d/stat" % sleeper).read().split()[2] != "Z")
        self.assert_clean(sim)

    def test_hard_kill_in_its_namespaces_leaves_nothing(self):
        # What scripts/sim does: the simulator and its programs in their own
        # mount, IPC and PID namespaces; a test timeout kills them all.
        prog = h.program_path("dronesim")
        sim = self.root.start(["unshare", "--mount", "--ipc", "--pid", "--fork", "--kill-child", "--", prog,
                               "--no-skyrelay", "--pilot", "/bin/sleep", "--", "600"])
        sim.wait_line(r"^\[sim\] ready", timeout=20)
        # unshare, dronesim and the stand-in pilot, which may start just after "ready"
        h.wait_until(lambda: len(self.root.pids()) >= 3, timeout=20, what="three processes")
        os.killpg(sim.pid, signal.SIGKILL)
        sim.proc.wait(10)
        h.wait_until(lambda: not self.root.pids(), timeout=10, what="no process left")
        self.assertEqual(st.mounted_under(self.root.path), [])
        self.assertFalse(st.queue_exists(st.FLOW_QUEUE))


if __name__ == "__main__":
    st.main()
