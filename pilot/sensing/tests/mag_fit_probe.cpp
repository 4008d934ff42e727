// Reads "x y z" points on standard input and prints the sphere fit:
// "cx cy cz r", or "none" when there is none.
#include <cstdio>
#include <vector>

#include "sensing/mag_fit.h"

int main() {
    std::vector<float> x, y, z;
    float a, b, c;
    while (std::scanf("%f %f %f", &a, &b, &c) == 3) {
        x.push_back(a);
        y.push_back(b);
        z.push_back(c);
    }
    float centre[3], r;
    if (!mag_sphere_fit(x.data(), y.data(), z.data(), x.size(), centre, &r)) {
        std::printf("none\n");
        return 0;
    }
    std::printf("%.6f %.6f %.6f %.6f\n", centre[0], centre[1], centre[2], r);
    return 0;
}
