"""The magnetometer's sphere fit against NumPy's least squares on the same
points: synthetic spheres (whole, a cap, with noise, far from the origin),
3000 points each as a calibration collects them. Runs the built probe
(under qemu-arm in the ARM build)."""

import subprocess
import unittest

import numpy as np

import drone_harness as h


def probe(points):
    argv = h.run_prefix() + [h.program_path("pilot_mag_probe")]
    text = "\n".join("%.6f %.6f %.6f" % tuple(p) for p in points) + "\n"
    out = subprocess.run(argv, input=text, capture_output=True, text=True, timeout=60,
                         check=True).stdout.split()
    return None if out == ["none"] else [float(v) for v in out]


def reference(points):
    p = np.asarray(points, dtype=np.float64)
    a = np.column_stack([2 * p, np.ones(len(p))])
    b = (p ** 2).sum(axis=1)
    u, *_ = np.linalg.lstsq(a, b, rcond=None)
    c = u[:3]
    return list(c) + [float(np.sqrt(u[3] + c @ c))]


def sphere(rng, centre, radius, noise, cap=None, n=3000):
    v = rng.normal(size=(n * 8, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    if cap is not None:
        v = v[v[:, 2] > cap]
    v = v[:n]
    return v * radius + np.asarray(centre) + rng.normal(scale=noise, size=v.shape)


class SphereFit(unittest.TestCase):
    def test_matches_numpy_lstsq(self):
        rng = np.random.default_rng(5)
        cases = [
            ("whole", (0, 0, 0), 468, 0.0, None),
            ("offset, noisy", (-120.5, 85.25, 40.75), 450, 3.0, None),
            ("far", (2500, -1800, 900), 300, 1.0, None),
            ("upper half", (30, -40, 10), 500, 2.0, 0.0),
            ("cap", (10, 20, 30), 400, 1.0, 0.5),
        ]
        for name, centre, radius, noise, cap in cases:
            with self.subTest(name):
                pts = sphere(rng, centre, radius, noise, cap)
                self.assertEqual(len(pts), 3000)
                got = probe(pts)
                self.assertIsNotNone(got)
                want = reference(pts)
                for g, w in zip(got, want):
                    self.assertAlmostEqual(g, w, delta=0.5, msg=(got, want))

    def test_a_plane_has_no_sphere(self):
        rng = np.random.default_rng(6)
        pts = rng.uniform(-100, 100, size=(3000, 3))
        pts[:, 2] = 5.0
        self.assertIsNone(probe(pts))


if __name__ == "__main__":
    h.main()
