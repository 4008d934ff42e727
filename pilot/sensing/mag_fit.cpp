/*
 * Fits the sphere without iterating: it takes the mean of the points, sums a 4x4 linear system
 * over the points relative to that mean, solves it and shifts the centre back.
 */
#include "sensing/mag_fit.h"

#include <cmath>

int mag_sphere_fit(const float *x, const float *y, const float *z, size_t n, float centre[3],
                   float *radius) {
    if (n < 4) return 0;
    double m[3] = {0, 0, 0};
    for (size_t i = 0; i < n; i++) {
        m[0] += x[i];
        m[1] += y[i];
        m[2] += z[i];
    }
    for (double &v : m) v /= static_cast<double>(n);
    // Normal equations A^T A u = A^T b with rows (2q, 1), b = |q|^2, q = p - mean.
    double a[4][5] = {};
    for (size_t i = 0; i < n; i++) {
        const double q[3] = {x[i] - m[0], y[i] - m[1], z[i] - m[2]};
        const double row[4] = {2 * q[0], 2 * q[1], 2 * q[2], 1.0};
        const double b = q[0] * q[0] + q[1] * q[1] + q[2] * q[2];
        for (int r = 0; r < 4; r++) {
            for (int c = 0; c < 4; c++) a[r][c] += row[r] * row[c];
            a[r][4] += row[r] * b;
        }
    }
    // Gaussian elimination with partial pivoting.
    for (int col = 0; col < 4; col++) {
        int piv = col;
        for (int r = col + 1; r < 4; r++)
            if (std::fabs(a[r][col]) > std::fabs(a[piv][col])) piv = r;
        // The sums grow with n, so the limit does too; points all in one plane leave a pivot near
        // zero.
        if (std::fabs(a[piv][col]) < 1e-12 * static_cast<double>(n)) return 0;
        if (piv != col)
            for (int c = 0; c < 5; c++) std::swap(a[col][c], a[piv][c]);
        // Clearing the rows above the pivot as well as those below leaves a diagonal, so each
        // unknown is then one division.
        for (int r = 0; r < 4; r++) {
            if (r == col) continue;
            const double f = a[r][col] / a[col][col];
            for (int c = col; c < 5; c++) a[r][c] -= f * a[col][c];
        }
    }
    double u[4];
    for (int r = 0; r < 4; r++) u[r] = a[r][4] / a[r][r];
    // u[3] is r^2 - |c|^2 about the mean, so |c|^2 is added back. Six points one unit out on the
    // axes give u = (0, 0, 0, 1) and radius 1.
    const double r2 = u[3] + u[0] * u[0] + u[1] * u[1] + u[2] * u[2];
    if (!(r2 > 0.0) || !std::isfinite(r2)) return 0;
    for (int k = 0; k < 3; k++) centre[k] = static_cast<float>(u[k] + m[k]);
    *radius = static_cast<float>(std::sqrt(r2));
    return 1;
}
