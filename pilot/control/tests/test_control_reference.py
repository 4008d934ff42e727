"""Controllers and motor frames against the test's own float32 arithmetic.

The probe drives the real controller and motor code (under qemu-arm in the
ARM build); the motor frames are read back from the driver node, a regular
file under the temporary board root. Expected values come from numpy
float32, math and struct here, and the output filters from SciPy's Butterworth
design."""

import math
import struct
import subprocess
import unittest

import numpy as np
from scipy import signal

import drone_harness as h

F = np.float32
NAN = float("nan")

# Mixer geometry of group 0: (angle, turning direction, output channel) per slot.
SLOTS = [(-45, -1, 1), (45, 1, 0), (145, -1, 3), (-145, 1, 2)]


def f32(v):
    return F(v)


def constrain(v, lo, hi):
    v, lo, hi = F(v), F(lo), F(hi)
    if np.isnan(v):
        return F((lo + hi) / F(2))
    return min(max(v, lo), hi)


def mix(roll, pitch, yaw, thrust):
    """Outputs by channel for the four commands (after the setters' limits)."""
    r, p = constrain(roll, -0.9, 0.9), constrain(pitch, -0.9, 0.9)
    y, t = constrain(yaw, -0.35, 0.35), constrain(thrust, 0, 0.92)
    out = [F(0)] * 4
    for a, d, ch in SLOTS:
        rf = F(math.cos((a + 90.0) * (math.pi / 180.0)))
        pf = F(math.cos(a * (math.pi / 180.0)))
        v = r * rf + p * pf + y * F(d) + t
        out[ch] = max(v, F(0))
    big = max(out)
    if big > 1:
        out = [v / big for v in out]
    return [constrain(v, 0.05, 1.0) for v in out]


def frame(outputs, aux=0):
    n = [int(F(v) * F(1000)) for v in outputs]
    low = (n[0] & 3) | (n[1] & 3) << 2 | (n[2] & 3) << 4 | (n[3] & 3) << 6
    return struct.pack("<6B", *[v >> 2 for v in n], low, aux)


class Probe:
    def __init__(self, root):
        root.write("/dev/STM8s", b"")
        self.node = root.p("/dev/STM8s")
        self.env = root.env()

    def run_raw(self, lines):
        with open(self.node, "wb"):
            pass  # each run starts with an empty node
        argv = h.run_prefix() + [h.program_path("pilot_control_probe")]
        res = subprocess.run(argv, input="\n".join(lines) + "\n", capture_output=True, text=True,
                             timeout=60, env=self.env)
        if res.returncode != 0:
            raise AssertionError("probe failed: %s" % res.stderr[-2000:])
        return res.stdout.splitlines()

    def run(self, lines):
        return [l.split() for l in self.run_raw(lines) if not l.startswith("[")]


def frames_of(rows):
    """(frame bytes, frames in the node so far) of each "frame" answer."""
    return [(bytes(int(v) for v in r[1:7]), int(r[7])) for r in rows if r[0] == "frame"]


class MotorFrames(h.TestCase):
    def setUp(self):
        super().setUp()
        self.probe = Probe(self.root)

    def test_armed_frames_equal_the_mixer_computation(self):
        cases = [
            ("zero commands idle every motor", (0, 0, 0, 0)),
            ("thrust 0.5", (0, 0, 0, 0.5)),
            ("thrust 0.9 with roll 0.5 desaturates", (0.5, 0, 0, 0.9)),
            ("roll alone", (0.3, 0, 0, 0.5)),
            ("pitch alone", (0, 0.3, 0, 0.5)),
            ("yaw alone", (0, 0, 0.2, 0.5)),
            ("negative roll", (-0.4, 0, 0, 0.4)),
            ("output 0.7", (0, 0, 0, 0.7)),
            ("NaN commands take the middle", (NAN, NAN, NAN, NAN)),
            ("over the limits", (2.0, -3.0, 1.0, 1.5)),
            ("all together", (0.2, -0.15, 0.1, 0.6)),
        ]
        lines = ["arm 1"]
        for _, c in cases:
            lines += ["cmd %r %r %r %r" % c, "update 0.002"]
        got = frames_of(self.probe.run(lines))
        for (name, c), (fr, _) in zip(cases, got):
            with self.subTest(name):
                self.assertEqual(fr.hex(" "), frame(mix(*c)).hex(" "))
        fixed = dict(zip([n for n, _ in cases], [f for f, _ in got]))
        self.assertEqual(fixed["zero commands idle every motor"], bytes.fromhex("0C0C0C0CAA00"))
        self.assertEqual(fixed["thrust 0.5"], bytes.fromhex("7D7D7D7D0000"))
        self.assertEqual(fixed["output 0.7"], bytes([700 >> 2] * 4 + [0, 0]))
        # Slots 0 and 3 (channels 1 and 2) exceed 1 before the division; the
        # largest (slot 0) becomes 1 and the ratios stay.
        hi = fixed["thrust 0.9 with roll 0.5 desaturates"]
        self.assertEqual(hi[1], 1000 >> 2)
        self.assertTrue(hi[0] < hi[3] < hi[2] < hi[1], hi.hex(" "))

    def test_disarmed_writes_only_the_zero_frame(self):
        lines = ["arm 0", "cmd 0.3 0.2 0.1 0.8", "update 0.002", "update 0.002",
                 "arm 1", "cmd 0 0 0 0.5", "update 0.002", "arm 0", "update 0.002"]
        got = frames_of(self.probe.run(lines))
        zero = b"\0" * 6
        self.assertEqual([f for f, _ in got], [zero, zero, frame(mix(0, 0, 0, 0.5)), zero])
        # One frame per cycle, after the one of the stop at init.
        self.assertEqual([n for _, n in got], [2, 3, 4, 5])

    def test_motor_test_runs_for_its_accumulated_time(self):
        vals = [0.1, 0.2, 0.3, 0.4, 0, 0, 0, 0]
        by_channel = [0.0] * 4
        for (_, _, ch), v in zip(SLOTS, vals):
            by_channel[ch] = v
        dt, duration = F(0.002), F(0.01)
        elapsed, cycles = F(0), 0
        while True:  # the cycle on which the elapsed time reaches the duration is the last
            elapsed = elapsed + dt
            cycles += 1
            if not elapsed < duration:
                break
        lines = ["arm 0", "mtest 1 0.01 " + " ".join(map(str, vals))]
        lines += ["update 0.002"] * (cycles + 2)
        got = [f for f, _ in frames_of(self.probe.run(lines))]
        test_frame = frame(by_channel)
        self.assertEqual(got, [test_frame] * cycles + [b"\0" * 6] * 2)

    def test_motor_test_values_and_duration_are_guarded(self):
        cases = [
            ("clamped and non-finite", [1.5, -0.2, NAN, float("inf"), 0, 0, 0, 0], [0, 1.0, 0, 0]),
        ]
        for name, vals, by_channel in cases:
            with self.subTest(name):
                lines = ["arm 0", "mtest 0 1 " + " ".join(repr(v) for v in vals), "update 0.002"]
                got = frames_of(self.probe.run(lines))
                self.assertEqual(got[0][0], frame(by_channel))
        stops = [("zero", "0"), ("negative", "-1"), ("NaN", "nan"), ("infinite", "inf")]
        for name, dur in stops:
            with self.subTest("duration " + name):
                lines = ["arm 0", "mtest 0 5 0.5 0.5 0.5 0.5 0 0 0 0", "update 0.002",
                         "mtest 0 %s 0.5 0.5 0.5 0.5 0 0 0 0" % dur, "update 0.002"]
                got = [f for f, _ in frames_of(self.probe.run(lines))]
                self.assertEqual(got, [bytes.fromhex("7D7D7D7D0000"), b"\0" * 6])

    def test_motor_test_refused_while_armed_when_checked(self):
        lines = ["arm 1", "cmd 0 0 0 0.3", "mtest 1 5 1 1 1 1 0 0 0 0", "update 0.002",
                 "mtest 0 5 1 1 1 1 0 0 0 0", "update 0.002"]
        got = [f for f, _ in frames_of(self.probe.run(lines))]
        self.assertEqual(got, [frame(mix(0, 0, 0, 0.3)), bytes.fromhex("FAFAFAFA0000")])

    def test_group_count_set_at_run_time(self):
        # As the link may set it: anything but 0 or 1 disables output with
        # one ERR line naming the value; 0 disables it silently.
        cases = [("1", None, True), ("0", None, False), ("4", "4", False), ("-1", "-1", False),
                 ("2.5", "2.5", False), ("nan", "nan", False), ("inf", "inf", False)]
        for value, named, frames in cases:
            with self.subTest(group=value):
                out = self.probe.run_raw(["group " + value, "arm 1", "cmd 0 0 0 0.5",
                                          "update 0.002", "update 0.002"])
                errs = [l for l in out if l.startswith("[ERR]")]
                if named is None:
                    self.assertEqual(errs, [])
                else:
                    self.assertEqual(errs, ["[ERR][MOTOR]MOTOR__GROUP_NUM %s invalid, output disabled"
                                            % named])
                counts = [int(l.split()[7]) for l in out if l.startswith("frame")]
                # One stop frame at start-up with the default group, then
                # either a frame per cycle or none at all.
                self.assertEqual(counts, [3, 4] if frames else [1, 1])

    def test_exit_leaves_the_zero_frame_last(self):
        lines = ["arm 1", "cmd 0 0 0 0.6", "update 0.002", "exit"]
        got = [f for f, _ in frames_of(self.probe.run(lines))]
        self.assertEqual(got[-1], b"\0" * 6)
        self.assertEqual(got[0], frame(mix(0, 0, 0, 0.6)))


class PidModel:
    """The controller in float32, the way the flight code computes it."""

    def __init__(self, kp, ki, kd, imax, imin, alpha=1.0, step_max=0.0, preset=0.0):
        self.kp, self.ki, self.kd = F(kp), F(ki), F(kd)
        self.imax, self.imin, self.alpha = F(imax), F(imin), F(alpha)
        self.step_max, self.preset = F(step_max), F(preset)
        self.i = self.d = self.prev = self.out = F(0)

    def update(self, err, dt):
        err, dt = F(err), F(dt)
        if dt < F(1e-4):
            self.out = F(0)
        else:
            p = self.kp * err
            step = self.ki * err * dt
            if self.step_max > 0:
                step = constrain(step, -self.step_max, self.step_max)
            self.i = constrain(self.i + step, self.imin, self.imax)
            self.d = (F(1) - self.alpha) * self.d + self.alpha * (err - self.prev) * self.kd / dt
            self.out = p + self.i + self.d
        self.prev = err
        return self.out


class Controllers(h.TestCase):
    def setUp(self):
        super().setUp()
        self.probe = Probe(self.root)

    def test_pid_updates_equal_the_float32_model(self):
        gains = (0.6, 0.1, 0.02, 0.3, -0.3, 0.7, 1e-4, 0.03)
        errors = [(0.5, 0.002), (0.7, 0.002), (-1.2, 0.0021), (3.0, 0.00005), (0.1, 0.002),
                  (5.0, 0.002), (5.0, 0.002), (-0.25, 0.0019)]
        rows = self.probe.run(["pid %r %r %r %r %r %r %r %r 0" % gains] +
                              ["pidu %r %r" % e for e in errors] + ["pidreset"])
        model = PidModel(*gains)
        for (e, dt), row in zip(errors, rows):
            with self.subTest(err=e, dt=dt):
                i_before = model.i
                ref = model.update(e, dt)
                self.assertEqual(F(row[0]), ref)
                self.assertEqual(F(row[3]), model.i)
                if dt < 1e-4:  # output 0, integrator unchanged
                    self.assertEqual(F(row[0]), 0)
                    self.assertEqual(F(row[3]), i_before)
        self.assertEqual(F(rows[-1][0]), F(0.03))  # reset: the preset

    def test_reset_keeps_the_preset_within_the_limits(self):
        rows = self.probe.run(["pid 0.3 0.4 0.01 1.0 0.4 0.4 0 0.2 0", "pidreset",
                               "pid 0.3 0.4 0.01 1.0 0.4 0.4 0 0.55 0", "pidreset"])
        self.assertEqual([F(r[0]) for r in rows], [F(0.4), F(0.55)])

    def test_nan_error_gives_nan_out_but_finite_commands(self):
        rows = self.probe.run(["pid 1 0 0 0 0 1 0 0 0", "pidu nan 0.002",
                               "in 0 0 0 nan nan nan", "rate 0.1 0.1 0", "yawrate 0.1 0"])
        self.assertTrue(math.isnan(float(rows[0][0])))
        roll, pitch, yaw, thrust = (float(v) for v in rows[1][:4])
        self.assertEqual((roll, pitch), (0.0, 0.0))  # NaN -> middle of +-0.9
        self.assertEqual(float(rows[2][2]), 0.0)  # middle of +-0.35

    def test_output_filters_equal_scipy_butterworth(self):
        for fc in (2.0, 20.0):
            with self.subTest(cutoff=fc):
                n = 400
                errs = [1.0] * 200 + [-0.5] * 100 + [0.25] * 100
                rows = self.probe.run(["pid 1 0 0 0 0 1 0 0 %r" % fc, "pidcoef"] +
                                      ["pidu %r 0.002" % e for e in errs])
                coef = [float(v) for v in rows[0]]
                b, a = signal.butter(2, fc / 250.0)
                np.testing.assert_allclose(coef, list(b) + list(a[1:]), atol=1e-6)
                raw = np.array([float(r[6]) for r in rows[1:]])
                filt = np.array([float(r[0]) for r in rows[1:]])
                self.assertEqual(len(filt), n)
                # The step responses in float32 stay on SciPy's double-precision one.
                np.testing.assert_allclose(signal.lfilter(b, a, raw), filt, atol=2e-4)

    def test_limit_defaults_and_angle_limits(self):
        # rows: roll, pitch, yaw, thrust commands; roll, pitch, yaw targets;
        # roll, pitch, yaw rate targets; vx, vy, vz targets; absolute altitude target.
        cases = [
            ("rate limit 0 is 0.2", "rate 1 -1 0", {7: 0.2, 8: -0.2}),
            ("rate limit within epsilon is 0.2", "rate 1 -1 1e-8", {7: 0.2, 8: -0.2}),
            ("negative rate limit is its size", "rate 1 -1 -0.5", {7: 0.5, 8: -0.5}),
            ("yaw rate limit exactly 0 is 0.6", "yawrate 5 0", {9: 0.6}),
            ("tiny yaw rate limit is kept", "yawrate 5 1e-8", {9: F(1e-8)}),
            ("negative yaw rate limit", "yawrate -5 -1", {9: -1.0}),
            ("angles limited to 30", "angle 45 -45 10", {4: 30.0, 5: -30.0}),
            ("speed limit 0 is 1", "vel 3 0 0 0", {10: 1.0, 11: 0.0}),
            ("(3, 4) at limit 1", "vel 3 4 1 0", {10: 0.6, 11: 0.8}),
            ("vertical limit 0 is 1.3", "velz 5 0", {12: 1.3}),
            ("vertical NaN is 0", "velz nan 2", {12: 0.0}),
        ]
        rows = self.probe.run(["in 0 0 0 0 0 0", "nav 0 0 0 0 0"] + [c for _, c, _ in cases])
        for (name, _, want), row in zip(cases, rows):
            with self.subTest(name):
                for idx, v in want.items():
                    self.assertAlmostEqual(float(row[idx]), float(v), places=6)

    def test_yaw_error_is_wrapped(self):
        rows = self.probe.run(["in 0 0 -170 0 0 0", "yawangle 170 5", "yawangle 190 5",
                               "in 0 0 170 0 0 0", "yawangle -170 5"])
        # target stored wrapped; rate target = 0.14 x the short-way error
        self.assertAlmostEqual(float(rows[0][6]), 170.0, places=4)
        self.assertAlmostEqual(float(rows[0][9]), float(F(0.14) * F(-20.0)), places=5)
        self.assertAlmostEqual(float(rows[1][6]), -170.0, places=4)
        self.assertAlmostEqual(float(rows[1][9]), 0.0, places=5)
        self.assertAlmostEqual(float(rows[2][9]), float(F(0.14) * F(20.0)), places=5)

    def test_vertical_ceiling(self):
        cases = [(21.0, 0.0, 0.5, 0.0), (21.0, 0.0, -0.5, -0.5), (19.0, 0.0, 0.5, 0.5),
                 (24.0, 3.5, 0.5, 0.0), (23.0, 3.5, 0.5, 0.5)]
        lines = []
        for alt, ground, vz, _ in cases:
            lines += ["nav 0 0 0 %r %r" % (alt, ground), "velz %r 1.3" % vz]
        rows = self.probe.run(lines)
        for (alt, ground, vz, want), row in zip(cases, rows):
            with self.subTest(alt=alt, ground=ground, vz=vz):
                self.assertAlmostEqual(float(row[12]), want, places=6)

    def test_altitude_target_clamps(self):
        cases = [  # ground, altitude, request, expected abs, loc, rel
            (3.0, 0, "altset 25", (23.0, 10.0, 10.0)),
            (3.0, 0, "altset -1", (3.0, 0.0, 0.0)),
            (3.0, 0, "altset nan", (13.0, 5.0, 5.0)),
            (3.0, 0, "altset 1.2", (4.2, 1.2, 1.2)),
            (3.0, 30.0, "altcap", (23.0, 10.0, 10.0)),
            (3.0, 4.5, "altcap", (4.5, 4.5, 4.5)),
            (3.0, -2.0, "altcap", (-2.0, 0.0, 0.0)),
        ]
        lines = []
        for ground, alt, req, _ in cases:
            lines += ["nav 0 0 0 %r %r" % (alt, ground), req]
        rows = self.probe.run(lines)
        for (ground, alt, req, want), row in zip(cases, rows):
            with self.subTest(req=req, alt=alt):
                for got, w in zip(row, want):
                    self.assertAlmostEqual(float(got), w, places=5)

    def test_stick_altitude_hold_settles_for_one_second(self):
        dt = F(0.002)
        settle, cycles = F(0), 0
        while settle < F(1.0):
            settle = settle + dt
            cycles += 1
        lines = ["nav 0 0 0 1 0", "altrc 0.002 0.5 0 0"]  # throttle moved: hold released
        lines += ["nav 0 0 0.2 1 0"] + ["altrc 0.002 0 0 0"] * 50  # still climbing: no settle
        lines += ["nav 0 0 0.05 1 0"] + ["altrc 0.002 0 0 0"] * (cycles + 1)
        rows = self.probe.run(lines)
        holds = [int(r[0]) for r in rows]
        self.assertEqual(holds[0], 0)
        self.assertEqual(set(holds[1:51]), {0})
        settled = holds[51:]
        self.assertEqual(settled.index(1), cycles - 1)  # the cycle the second is complete
        # Throttle up above the ceiling is refused: the hold stays.
        rows = self.probe.run(["nav 0 0 0 21 0", "altrc 0.002 0.5 0 0", "altrc 0.002 -0.5 0 0"])
        self.assertEqual(int(rows[0][0]), 1)
        self.assertEqual(int(rows[1][0]), 0)


if __name__ == "__main__":
    h.main()
