// Least-squares sphere fit: the centre c and radius r minimising
// sum (|p - c|^2 - r^2)^2 over n points. Written |p|^2 = 2 c.p + d with
// d = r^2 - |c|^2 the problem is linear in (c, d); it is solved in double
// precision on points taken relative to their mean. Pure code.
#pragma once

#include <cstddef>

// 1 on success; 0 for fewer than 4 points or a degenerate set (all in a
// plane, or a negative r^2).
int mag_sphere_fit(const float *x, const float *y, const float *z, size_t n, float centre[3],
                   float *radius);
