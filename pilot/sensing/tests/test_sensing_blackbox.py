"""pilot's sensor devices, black-box.

The device nodes are plain files of records made here with struct: the
IMU node holds 16-byte samples, the barometer nodes 40-byte records and the
motor-driver node collects the 6-byte frames pilot writes. How far pilot
has read each node is its file offset (/proc/<pid>/fdinfo), so the reads
are counted by the kernel, not by pilot."""
import math
import os
import re
import signal
import struct
import time

import drone_harness as h

ACC_LSB = 0.0023877679
GYRO_LSB = 0.0010651849
G = 9.80665


def imu_record(body_acc, body_gyro=(0.0, 0.0, 0.0), temp_c=40.0, chip=3):
    """One sample; the board's mounting turns device (x, y, z) into body (-x, y, -z)."""
    ax, ay, az = (-body_acc[0], body_acc[1], -body_acc[2])
    gx, gy, gz = (-body_gyro[0], body_gyro[1], -body_gyro[2])
    counts = [round(v / ACC_LSB) for v in (ax, ay, az)] + [round((temp_c - 25.0) * 132.48)]
    counts += [round(v / GYRO_LSB) for v in (gx, gy, gz)]
    return struct.pack("<7hBB", *counts, chip, 0)


def at_rest(roll_deg, pitch_deg):
    r, p = math.radians(roll_deg), math.radians(pitch_deg)
    return (G * math.sin(p), -G * math.sin(r) * math.cos(p), -G * math.cos(r) * math.cos(p))


def dps280_record(c00):
    # kT = 1, kP = 4096, raw pressure 4096, c10 = 10000: c00 / 100 + 100 hPa, 25 deg C.
    rec = bytearray(40)
    rec[0:3] = (4096).to_bytes(3, "big")
    struct.pack_into("<II", rec, 8, 1, 4096)
    struct.pack_into("<hhii", rec, 16, 50, 0, c00, 10000)
    return bytes(rec)


def spl06_record():
    rec = bytearray(40)
    struct.pack_into("<hhi", rec, 0, 40, 0, 90000)
    struct.pack_into("<ii", rec, 24, 1, 1)
    return bytes(rec)


class Sensing(h.TestCase):
    def start(self, *args):
        proc = self.root.start("pilot", *args)
        proc.wait_line(r"^\[INFO\]\[MAIN\]pilot main:$", timeout=60)
        return proc

    def offset(self, proc, node):
        """File offset of pilot's descriptor on a board node (None if not open)."""
        target = self.root.p(node)
        fd_dir = "/proc/%d/fd" % proc.pid
        for fd in os.listdir(fd_dir):
            try:
                if os.readlink(os.path.join(fd_dir, fd)) != target:
                    continue
                with open("/proc/%d/fdinfo/%s" % (proc.pid, fd)) as f:
                    return int(f.readline().split()[1])
            except OSError:
                continue
        return None

    def frames(self):
        data = self.root.read("/dev/STM8s")
        return [data[i:i + 6] for i in range(0, len(data) - len(data) % 6, 6)]

    def test_imu_every_cycle_first_barometer_every_40ms(self):
        self.root.write("/dev/icm_imu", imu_record(at_rest(0, 0)) * 40000)
        self.root.write("/dev/dps280", dps280_record(100000) * 4000)
        self.root.write("/dev/spl06", spl06_record() * 4000)
        self.root.write("/dev/STM8s", b"")
        proc = self.start()
        for line in ("use icm imu", "use stm8s motor driver:6", "use dps280 baro", "use spl06 baro"):
            proc.wait_line(r"^\[INFO\]\[HAL\]%s$" % re.escape(line))
        proc.wait_line(r"^\[INFO\]\[BARO\]ground:", timeout=30)

        def stopped():
            with open("/proc/%d/stat" % proc.pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "T"

        def sample():
            # Counted with pilot stopped, so that the counters agree with each
            # other: at most the one cycle it was stopped in is half done.
            proc.send(signal.SIGSTOP)
            try:
                h.wait_until(stopped, timeout=10, interval=0.01, what="pilot stopped")
                return (time.monotonic(), self.offset(proc, "/dev/icm_imu"), self.offset(proc, "/dev/dps280"),
                        self.offset(proc, "/dev/spl06"), len(self.root.read("/dev/STM8s")))
            finally:
                proc.send(signal.SIGCONT)

        t0, imu0, dps0, spl0, mot0 = sample()
        time.sleep(2.0)
        t1, imu1, dps1, spl1, mot1 = sample()
        cycles = (mot1 - mot0) / 6          # one motor frame per cycle
        imu_reads = (imu1 - imu0) / 16
        baro_reads = (dps1 - dps0) / 40
        self.assertGreater(cycles, 100)
        self.assertLessEqual(abs(imu_reads - cycles), 1, (imu_reads, cycles))
        rate = baro_reads / (t1 - t0)
        self.assertTrue(15 <= rate <= 26, "barometer read at %.1f Hz" % rate)
        self.assertEqual((spl0, spl1), (0, 0))  # never the second barometer
        for f in self.frames()[-50:]:
            self.assertEqual(f, b"\0" * 6)  # disarmed: motors off, heater idle

    def test_second_barometer_when_the_first_is_missing(self):
        self.root.write("/dev/icm_imu", imu_record(at_rest(0, 0)) * 5000)
        self.root.write("/dev/spl06", spl06_record() * 2000)
        proc = self.start("debug", "BARO")
        proc.wait_line(r"^\[INFO\]\[HAL\]use spl06 baro$")
        proc.wait_line(r"^\[DEBUG\]\[BARO\]alt:\+0\.000 pres:900\.0 temp:20\.0$", timeout=30)
        self.assertNotIn("[INFO][HAL]use dps280 baro", proc.output())

    def test_cold_heater_runs_while_samples_come_and_stops_without_them(self):
        records = 1000
        self.root.write("/dev/icm_imu", imu_record(at_rest(0, 0), temp_c=-10.0) * records)
        self.root.write("/dev/STM8s", b"")
        proc = self.start()
        h.wait_until(lambda: self.offset(proc, "/dev/icm_imu") == records * 16, timeout=60,
                     what="all IMU records read")

        # The first frame is the motor module's stop at init, before any sample.
        def off_frames():
            aux = [f[5] for f in self.frames()][1:]
            return aux[aux.index(0, records):] if 0 in aux[records:] else []
        h.wait_until(lambda: len(off_frames()) > 100, timeout=60, what="frames with the heater off")
        aux = [f[5] for f in self.frames()][1:]
        self.assertTrue(all(f[:5] == b"\0" * 5 for f in self.frames()))
        # Full heating while cold samples come in, then off some time after
        # the last one, and it stays off. Here frames do not measure time
        # (each cycle's dt is measured); the 0.5 s of loop time is checked in
        # the simulator, in lockstep (sim_flight_sensing).
        self.assertEqual(set(aux[:records - 10]), {249})
        switch = aux.index(0)
        self.assertGreater(switch, records - 1)
        self.assertEqual(set(aux[switch:]), {0})

    def test_fatal_signal_stops_the_motors(self):
        self.root.write("/dev/icm_imu", imu_record(at_rest(0, 0), temp_c=-10.0) * 20000)
        self.root.write("/dev/STM8s", b"")
        proc = self.start()
        h.wait_until(lambda: len(self.frames()) > 50 and self.frames()[-1][5] == 249, timeout=30,
                     what="heater frames")
        proc.send(signal.SIGINT)
        self.assertEqual(proc.wait(timeout=20), 0)
        self.assertIn("[INFO][HAL]Got signal 2 STOP STM8s PWM !!!", proc.output())
        self.assertEqual(self.root.read("/mnt/err.txt"), b"2")
        # Motors and heater off (the loop may have finished one frame of its own).
        self.assertIn(b"\0" * 6, self.frames()[-2:])

    def test_missing_devices_are_reported_under_hal_debug_only(self):
        for args in ((), ("debug", "HAL")):
            with self.subTest(args=args):
                proc = self.start(*args)
                time.sleep(0.5)
                out = proc.output("out")
                proc.stop()
                failures = [l for l in out if re.match(r"^\[DEBUG\]\[HAL\]open .+ failed \(", l)]
                if args:
                    self.assertEqual(failures, [
                        "[DEBUG][HAL]open icm imu failed (/dev/icm_imu)",
                        "[DEBUG][HAL]open stm8s failed (/dev/STM8s)",
                        "[DEBUG][HAL]open dps280 failed (/dev/dps280)",
                        "[DEBUG][HAL]open spl06 failed (/dev/spl06)",
                        "[DEBUG][HAL]open batt linux failed (/dev/lradc_battery)"])
                else:
                    self.assertEqual(failures, [])
                self.assertIn("[INFO][IMU]init read failed", out)
                uses = [l for l in out if l.startswith("[INFO][HAL]use ")]
                self.assertEqual(uses, ["[INFO][HAL]use flow_linux", "[INFO][HAL]use img_trans_linux",
                                        "[INFO][HAL]use uwb dmd", "[INFO][HAL]use ext device uart", "[INFO][HAL]use int_dev0"])

    def test_stored_calibration_is_used_at_start(self):
        self.root.write("/netPrivate/param_calib",
                        "ACC_OFFSET_X 0.3000 \r\nACC_OFFSET_Y -0.2000 \r\nACC_OFFSET_Z 0.2070 \r\n"
                        "ACC_CALIB_STATUS 1.0000 \r\n")
        self.root.write("/dev/icm_imu", imu_record(at_rest(0, 0)) * 2000)
        proc = self.start()
        proc.wait_line(r"^\[INFO\]\[IMU\]init rotate:6$")
        proc.wait_line(r"^\[INFO\]\[IMU\]init acc_offset\(0\.300,-0\.200,0\.207\)$")

    def test_attitude_of_a_tilted_still_vehicle(self):
        self.root.write("/dev/icm_imu", imu_record(at_rest(20.0, -10.0)) * 10000)
        proc = self.start("debug", "ATT")
        proc.wait_line(r"^\[INFO\]\[ATT\]init gyro xy:100\.0 z:60\.0$")
        m = proc.wait_line(r"^\[INFO\]\[ATT\]init att:(-?[\d.]+),(-?[\d.]+),(-?[\d.]+)$", timeout=30)
        self.assertAlmostEqual(float(m.group(1)), 20.0, delta=0.1)
        self.assertAlmostEqual(float(m.group(2)), -10.0, delta=0.1)
        att = r"^\[DEBUG\]\[ATT\]att:\((-?[\d.]+),(-?[\d.]+),(-?[\d.]+)\) temp:"
        # The debug line of the initialising cycle itself shows the record
        # before its first publication (zeros): the checks start after it.
        mark = proc.mark()
        proc.wait_line(att, start=mark, timeout=30)
        mark = proc.mark()
        for _ in range(5):
            m = proc.wait_line(att, start=mark, timeout=30)
            mark = proc.mark()
            self.assertAlmostEqual(float(m.group(1)), 20.0, delta=1.0)
            self.assertAlmostEqual(float(m.group(2)), -10.0, delta=1.0)


if __name__ == "__main__":
    h.main()
