// Reads one request per line on standard input and prints the math
// helpers' answer on one line (for comparison with a reference):
//   e2q roll pitch yaw         -> w x y z
//   q2e w x y z                -> roll pitch yaw
//   e2d roll pitch yaw         -> the nine matrix entries, row by row
//   mul roll pitch yaw x y z   -> R*v and R^T*v
//   lpf fs fc n x1 .. xn       -> b0 b1 b2 a1 a2 y1 .. yn
#include <cstdio>
#include <cstring>
#include <vector>

#include "sensing/mathlib.h"

int main() {
    char op[16];
    while (scanf("%15s", op) == 1) {
        if (!strcmp(op, "e2q")) {
            euler_t e;
            quat_t q;
            if (scanf("%f %f %f", &e.roll, &e.pitch, &e.yaw) != 3) return 1;
            euler_to_quat(&e, &q);
            printf("%.9g %.9g %.9g %.9g\n", q.w, q.x, q.y, q.z);
        } else if (!strcmp(op, "q2e")) {
            quat_t q;
            euler_t e;
            if (scanf("%f %f %f %f", &q.w, &q.x, &q.y, &q.z) != 4) return 1;
            quat_to_euler(&q, &e);
            printf("%.9g %.9g %.9g\n", e.roll, e.pitch, e.yaw);
        } else if (!strcmp(op, "e2d") || !strcmp(op, "mul")) {
            euler_t e;
            dcm_t r;
            if (scanf("%f %f %f", &e.roll, &e.pitch, &e.yaw) != 3) return 1;
            euler_to_dcm(&e, &r);
            if (!strcmp(op, "e2d")) {
                for (int i = 0; i < 9; i++)
                    printf("%.9g%c", r.m[i / 3][i % 3], i == 8 ? '\n' : ' ');
            } else {
                vec3_t v, a, b;
                if (scanf("%f %f %f", &v.x, &v.y, &v.z) != 3) return 1;
                dcm_mul(&r, &v, &a);
                dcm_mul_transposed(&r, &v, &b);
                printf("%.9g %.9g %.9g %.9g %.9g %.9g\n", a.x, a.y, a.z, b.x, b.y, b.z);
            }
        } else if (!strcmp(op, "lpf")) {
            float fs, fc;
            int n;
            if (scanf("%f %f %d", &fs, &fc, &n) != 3 || n < 0 || n > 100000) return 1;
            lpf2p_t f = {};
            lpf2p_set_cutoff(&f, fs, fc);
            printf("%.9g %.9g %.9g %.9g %.9g", f.b0, f.b1, f.b2, f.a1, f.a2);
            for (int i = 0; i < n; i++) {
                float x;
                if (scanf("%f", &x) != 1) return 1;
                printf(" %.9g", lpf2p_apply(&f, x));
            }
            printf("\n");
        } else {
            return 1;
        }
        fflush(stdout);
    }
    return 0;
}
