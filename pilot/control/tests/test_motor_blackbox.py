"""The motor output of the real pilot, black-box.

/dev/STM8s is a regular file under the temporary board root: it collects the
6-byte frames pilot writes. A cold IMU makes the heater run, so every frame
before a stop carries a non-zero duty byte and the zero frame is told apart."""

import ctypes
import os
import platform
import signal
import struct
import unittest

import drone_harness as h

SYS_TGKILL = {"x86_64": 234, "aarch64": 131}.get(platform.machine())

ACC_LSB = 0.0023877679


def cold_imu_record():
    # Level at rest (device z up on this board), -10 deg C.
    counts = [0, 0, round(9.80665 / ACC_LSB), round((-10.0 - 25.0) * 132.48), 0, 0, 0]
    return struct.pack("<7hBB", *counts, 3, 0)


class MotorOutput(h.TestCase):
    def frames(self):
        data = self.root.read("/dev/STM8s")
        return [data[i:i + 6] for i in range(0, len(data) - len(data) % 6, 6)]

    def start(self, *args):
        proc = self.root.start("pilot", *args)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=60)
        return proc

    def test_fatal_signals_end_with_the_zero_frame(self):
        cases = [(signal.SIGINT, b"2"), (signal.SIGABRT, b"6"), (signal.SIGSEGV, b";"),
                 (signal.SIGXCPU, b"H"), (signal.SIGTERM, b"?"), (signal.SIGHUP, b"1"),
                 (signal.SIGQUIT, b"3")]
        for sig, byte in cases:
            with self.subTest(signal=sig.name):
                self.root.write("/dev/icm_imu", cold_imu_record() * 20000)
                self.root.write("/dev/STM8s", b"")
                self.root.write("/mnt/err.txt", b"")
                proc = self.start()
                h.wait_until(lambda: len(self.frames()) > 20 and self.frames()[-1][5] == 249,
                             timeout=30, what="heater frames")
                proc.send(sig)
                self.assertEqual(proc.wait(timeout=20), 0)
                self.assertIn("[INFO][HAL]Got signal %d STOP STM8s PWM !!!" % sig.value,
                              proc.output())
                self.assertEqual(self.root.read("/mnt/err.txt"), byte)
                frames = self.frames()
                self.assertEqual(frames[-1], b"\0" * 6)
                self.assertEqual(frames[-2][5], 249)  # the heater ran up to the stop

    @unittest.skipIf(h.is_emulated() or SYS_TGKILL is None, "thread ids of the host build only")
    def test_zero_frame_last_whichever_thread_takes_the_signal(self):
        libc = ctypes.CDLL(None, use_errno=True)
        names = ("pilot-main", "pilot-io", "pilot")  # the loop, the storage worker, the first
        for name in names:
            with self.subTest(thread=name):
                self.root.write("/dev/icm_imu", cold_imu_record() * 20000)
                self.root.write("/dev/STM8s", b"")
                proc = self.start()
                h.wait_until(lambda: len(self.frames()) > 20 and self.frames()[-1][5] == 249,
                             timeout=30, what="heater frames")
                tids = {}
                for tid in os.listdir("/proc/%d/task" % proc.pid):
                    with open("/proc/%d/task/%s/comm" % (proc.pid, tid)) as f:
                        tids[f.read().strip()] = int(tid)
                self.assertIn(name, tids)
                self.assertEqual(libc.syscall(SYS_TGKILL, proc.pid, tids[name], signal.SIGSEGV), 0)
                self.assertEqual(proc.wait(timeout=20), 0)
                self.assertEqual(self.frames()[-1], b"\0" * 6)
                self.assertEqual(self.root.read("/mnt/err.txt"), b";")

    def test_no_handler_without_the_driver(self):
        self.root.write("/mnt/err.txt", b"")
        proc = self.start()
        proc.send(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=20), -signal.SIGINT)
        self.assertNotIn("Got signal", proc.text())
        self.assertEqual(self.root.read("/mnt/err.txt"), b"")

    def test_group_count_from_the_parameter_file(self):
        # "nan" is not a number to the parameter parser: the default 1 stays.
        cases = [("1.0000", None, True), ("0.0000", None, False), ("4.0000", "4", False),
                 ("-1.0000", "-1", False), ("2.5000", "2.5", False), ("nan", None, True)]
        for value, named, frames in cases:
            with self.subTest(group=value):
                self.root.write("/netPrivate/param", "MOTOR__GROUP_NUM %s \r\n" % value)
                self.root.write("/dev/STM8s", b"")
                proc = self.start("debug", "MOTOR")
                # Two DEBUG lines: at least 0.2 s of cycles have run.
                proc.wait_line(r"^\[DEBUG\]\[MOTOR\]control", timeout=30)
                proc.wait_line(r"^\[DEBUG\]\[MOTOR\]control", timeout=30, start=proc.mark())
                errs = [l for l in proc.output("out") if l.startswith("[ERR][MOTOR]")]
                if named is None:
                    self.assertEqual(errs, [])
                else:
                    self.assertEqual(errs, ["[ERR][MOTOR]MOTOR__GROUP_NUM %s invalid, output disabled"
                                            % named])
                use = 1 if frames else 0
                self.assertIn("[INFO][MOTOR]init group max:1 use:%d axis:%d"
                              % (use, 40 if frames else 0), proc.output())
                if frames:
                    self.assertGreater(len(self.frames()), 50)
                else:
                    self.assertEqual(self.frames(), [])
                proc.stop()
                # The stop signal's safety frame is the only one ever seen
                # without a group.
                self.assertEqual(self.frames()[-1], b"\0" * 6)
                if not frames:
                    self.assertEqual(self.frames(), [b"\0" * 6])


if __name__ == "__main__":
    h.main()
