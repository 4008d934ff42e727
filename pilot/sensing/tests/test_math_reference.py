"""The flight code's rotation and filter helpers against SciPy.

Runs the built probe (under qemu-arm in the ARM build, so the target's
float arithmetic is the one checked) and compares its answers with SciPy's
rotations and Butterworth design."""

import math
import random
import subprocess
import unittest

import numpy as np
from scipy import signal
from scipy.spatial.transform import Rotation

import drone_harness as h


def probe(lines):
    argv = h.run_prefix() + [h.program_path("pilot_math_probe")]
    out = subprocess.run(argv, input="\n".join(lines) + "\n", capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return [[float(v) for v in line.split()] for line in out.splitlines()]


def angles():
    rnd = random.Random(7)
    cases = [(0, 0, 0), (30, 0, 0), (0, 30, 0), (0, 0, 30), (10, -20, 135),
             (-170, 80, -179), (45, -89, 90), (179.9, 1, -0.5)]
    cases += [(rnd.uniform(-180, 180), rnd.uniform(-89, 89), rnd.uniform(-180, 180))
              for _ in range(40)]
    return cases


class Rotations(unittest.TestCase):
    def test_euler_to_quat_matches_scipy_zyx(self):
        cases = angles()
        got = probe(["e2q %r %r %r" % c for c in cases])
        for (r, p, y), (w, x, qy, z) in zip(cases, got):
            ref = Rotation.from_euler("ZYX", [y, p, r], degrees=True).as_quat()  # x y z w
            got = np.array([x, qy, z, w])
            # q and -q are the same rotation
            if ref[3] < 0:
                ref = -ref
            if got[3] < 0:
                got = -got
            np.testing.assert_allclose(got, ref, atol=2e-7, err_msg=str((r, p, y)))

    def test_quat_to_euler_inverts_scipy(self):
        cases = angles()
        lines = []
        for r, p, y in cases:
            x, qy, z, w = Rotation.from_euler("ZYX", [y, p, r], degrees=True).as_quat()
            lines.append("q2e %r %r %r %r" % (w, x, qy, z))
        got = probe(lines)
        for (r, p, y), (gr, gp, gy) in zip(cases, got):
            tol = 2e-3 if abs(p) < 80 else 5e-2  # pitch near 90 is ill-conditioned in float
            self.assertAlmostEqual(gp, p, delta=tol)
            self.assertAlmostEqual(((gr - r + 180) % 360) - 180, 0, delta=tol * 10)
            self.assertAlmostEqual(((gy - y + 180) % 360) - 180, 0, delta=tol * 10)

    def test_dcm_and_products_match_scipy_matrix(self):
        cases = angles()
        vec = (1.5, -2.0, 9.80665)
        got_m = probe(["e2d %r %r %r" % c for c in cases])
        got_v = probe(["mul %r %r %r %r %r %r" % (c + vec) for c in cases])
        for (r, p, y), m, v in zip(cases, got_m, got_v):
            ref = Rotation.from_euler("ZYX", [y, p, r], degrees=True).as_matrix()
            np.testing.assert_allclose(np.array(m).reshape(3, 3), ref, atol=1e-6)
            np.testing.assert_allclose(v[:3], ref @ vec, atol=1e-5)
            np.testing.assert_allclose(v[3:], ref.T @ vec, atol=1e-5)

    def test_positive_angles_follow_the_body_frame(self):
        # Right side down, nose up, clockwise from above: a level body x axis
        # pitched up points to negative earth z (z down); rolled right, the
        # body y axis points down.
        got = probe(["mul 0 30 0 1 0 0", "mul 30 0 0 0 1 0", "mul 0 0 90 1 0 0"])
        self.assertAlmostEqual(got[0][2], -0.5, places=6)
        self.assertAlmostEqual(got[1][2], 0.5, places=6)
        self.assertAlmostEqual(got[2][1], 1.0, places=6)


class Butterworth(unittest.TestCase):
    CASES = [(500.0, 15.0), (500.0, 2.0), (500.0, 100.0), (500.0, 60.0), (50.0, 2.5), (500.0, 12.0)]

    def test_coefficients_match_scipy_butter(self):
        got = probe(["lpf %r %r 0" % c for c in self.CASES])
        for (fs, fc), row in zip(self.CASES, got):
            b, a = signal.butter(2, fc / (fs / 2))
            np.testing.assert_allclose(row[:3], b, rtol=2e-5, err_msg=str((fs, fc)))
            np.testing.assert_allclose(row[3:5], a[1:], rtol=2e-5, atol=1e-6, err_msg=str((fs, fc)))

    def test_output_matches_scipy_lfilter(self):
        rnd = np.random.default_rng(3)
        x = np.concatenate([np.ones(100), rnd.normal(0, 1, 300),
                            np.sin(np.arange(300) * 2 * math.pi * 40 / 500)])
        for fs, fc in ((500.0, 15.0), (500.0, 100.0)):
            row = probe(["lpf %r %r %d %s" % (fs, fc, len(x), " ".join("%r" % v for v in x))])[0]
            b, a = signal.butter(2, fc / (fs / 2))
            ref = signal.lfilter(b, a, x)
            np.testing.assert_allclose(row[5:], ref, atol=2e-5)
        # The step response settles at 1 with the Butterworth overshoot.
        self.assertAlmostEqual(row[5 + 99], 1.0, delta=1e-3)


if __name__ == "__main__":
    h.main()
