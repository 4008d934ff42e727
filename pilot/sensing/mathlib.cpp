/*
 * Plain arithmetic on values the caller owns: angles, rotations, filtering and statistics. The
 * conversions take and return degrees and go through deg_to_rad and rad_to_deg around the
 * trigonometry. Only the low-pass filter carries state from call to call, in the caller's lpf2p_t:
 * lpf2p_set_cutoff prepares it and lpf2p_apply advances it by one sample.
 */
#include "sensing/mathlib.h"

#include <cmath>
#include <cstdint>
#include <cstring>

float wrap_180(float x) {
    // fmod brings far values within one turn of zero, so a single step of 360 is enough
    // afterwards: 190 gives -170, while 900 becomes 180 and stays there.
    if (x > 540.0f || x < -540.0f) x = static_cast<float>(std::fmod(static_cast<double>(x), 360.0));
    if (x > 180.0f) x -= 360.0f;
    if (x < -180.0f) x += 360.0f;
    return x;
}

float wrap_360(float x) {
    if (x >= 720.0f || x < -360.0f)
        x = static_cast<float>(std::fmod(static_cast<double>(x), 360.0));
    // Below 720 one subtraction is enough (719 gives 359), and -360 is lifted to 0 by the
    // addition.
    if (x >= 360.0f) x -= 360.0f;
    if (x < 0.0f) x += 360.0f;
    return x;
}

float inv_sqrt(float x) {
    int32_t i;
    // memcpy takes the bits of the float without breaking the aliasing rules. Shifting them right
    // halves the exponent, which is what puts the first guess near 1/sqrt(x) for a positive x.
    std::memcpy(&i, &x, sizeof i);
    i = 0x5f3759df - (i >> 1);
    float y;
    std::memcpy(&y, &i, sizeof y);
    return y * (1.5f - 0.5f * x * y * y);
}

void euler_to_quat(const euler_t *e, quat_t *q) {
    const double hr = static_cast<double>(deg_to_rad(e->roll)) * 0.5;
    const double hp = static_cast<double>(deg_to_rad(e->pitch)) * 0.5;
    const double hy = static_cast<double>(deg_to_rad(e->yaw)) * 0.5;
    const double cr = std::cos(hr), sr = std::sin(hr);
    const double cp = std::cos(hp), sp = std::sin(hp);
    const double cy = std::cos(hy), sy = std::sin(hy);
    // Products of half-angle terms: a yaw of 90 degrees alone gives w = z = 0.707 and x = y = 0.
    q->w = static_cast<float>(cr * cp * cy + sr * sp * sy);
    q->x = static_cast<float>(sr * cp * cy - cr * sp * sy);
    q->y = static_cast<float>(cr * sp * cy + sr * cp * sy);
    q->z = static_cast<float>(cr * cp * sy - sr * sp * cy);
}

void quat_to_euler(const quat_t *q, euler_t *e) {
    const float w = q->w, x = q->x, y = q->y, z = q->z;
    e->roll = rad_to_deg(std::atan2(2.0f * (y * z + w * x), 1.0f - 2.0f * (x * x + y * y)));
    e->pitch = rad_to_deg(std::asin(2.0f * (w * y - z * x)));
    e->yaw = rad_to_deg(std::atan2(2.0f * (x * y + w * z), 1.0f - 2.0f * (y * y + z * z)));
}

void euler_to_dcm(const euler_t *e, dcm_t *r) {
    const float phi = deg_to_rad(e->roll), theta = deg_to_rad(e->pitch), psi = deg_to_rad(e->yaw);
    const float cf = std::cos(phi), sf = std::sin(phi);
    const float ct = std::cos(theta), st = std::sin(theta);
    const float cs = std::cos(psi), ss = std::sin(psi);
    // Each column is a body axis seen in the earth frame; level at yaw 90 the first one is (0, 1,
    // 0), so forward points along earth y.
    r->m[0][0] = ct * cs;
    r->m[0][1] = sf * st * cs - cf * ss;
    r->m[0][2] = cf * st * cs + sf * ss;
    r->m[1][0] = ct * ss;
    r->m[1][1] = cf * cs + sf * st * ss;
    r->m[1][2] = cf * st * ss - sf * cs;
    r->m[2][0] = -st;
    r->m[2][1] = sf * ct;
    r->m[2][2] = cf * ct;
}

void dcm_mul(const dcm_t *r, const vec3_t *in, vec3_t *out) {
    // The components are copied first so that in and out may be the same vector.
    const float x = in->x, y = in->y, z = in->z;
    out->x = r->m[0][0] * x + r->m[0][1] * y + r->m[0][2] * z;
    out->y = r->m[1][0] * x + r->m[1][1] * y + r->m[1][2] * z;
    out->z = r->m[2][0] * x + r->m[2][1] * y + r->m[2][2] * z;
}

// For a rotation matrix the transpose is the inverse, so this undoes dcm_mul and takes an earth
// vector to the body frame.
void dcm_mul_transposed(const dcm_t *r, const vec3_t *in, vec3_t *out) {
    const float x = in->x, y = in->y, z = in->z;
    out->x = r->m[0][0] * x + r->m[1][0] * y + r->m[2][0] * z;
    out->y = r->m[0][1] * x + r->m[1][1] * y + r->m[2][1] * z;
    out->z = r->m[0][2] * x + r->m[1][2] * y + r->m[2][2] * z;
}

void lpf2p_set_cutoff(lpf2p_t *f, float sample_hz, float cutoff_hz) {
    // An unchanged cutoff leaves the delay values alone, so repeating the call does not restart a
    // running filter.
    if (cutoff_hz == f->cutoff) return;
    f->cutoff = cutoff_hz;
    if (cutoff_hz <= 0.0f) return;
    const float w = std::tan(3.1415927f / (sample_hz / cutoff_hz));
    const float c = 1.0f + 1.4142135f * w + w * w;
    f->b0 = w * w / c;
    f->b1 = 2.0f * f->b0;
    f->b2 = f->b0;
    f->a1 = 2.0f * (w * w - 1.0f) / c;
    f->a2 = (1.0f - 1.4142135f * w + w * w) / c;
    // The delay values belong to the old coefficients and are dropped; the output then climbs from
    // 0 towards a steady input.
    f->d1 = 0.0f;
    f->d2 = 0.0f;
}

float lpf2p_apply(lpf2p_t *f, float x) {
    if (f->cutoff <= 0.0f) return x;
    float d0 = x - f->d1 * f->a1 - f->d2 * f->a2;
    // Keeps a non-finite state from feeding back for good. After one NaN input the NaN moves
    // through d1 and d2, and the output is finite again from the third good sample.
    if (!std::isfinite(d0)) d0 = x;
    const float y = d0 * f->b0 + f->d1 * f->b1 + f->d2 * f->b2;
    f->d2 = f->d1;
    f->d1 = d0;
    return y;
}

float constrain_f(float v, float lo, float hi) {
    // Both comparisons below are false for NaN, which would otherwise be returned as it came.
    if (std::isnan(v)) return (lo + hi) / 2.0f;
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

// The order of the samples does not matter, so a ring can be passed without unrolling it; {1, 3}
// has mean 2 and variance 1.
float window_variance(const float *ring, size_t n) {
    if (n == 0) return 0.0f;
    float sum = 0.0f;
    for (size_t k = 0; k < n; k++) sum += ring[k];
    const float mean = sum / static_cast<float>(n);
    float acc = 0.0f;
    for (size_t k = 0; k < n; k++) {
        const double d = static_cast<double>(ring[k]) - static_cast<double>(mean);
        acc += static_cast<float>(d * d);
    }
    return acc / static_cast<float>(n);
}

namespace {

// One output axis of a rotation: which input axis, negated or not.
struct rotation_axis_t {
    uint8_t from;  // 0 x, 1 y, 2 z
    bool negate;
};

// Rotations 0..25 as axis permutations with signs; 26 (yaw 315 degrees)
// mixes two axes and is computed apart.
const rotation_axis_t kRotations[26][3] = {
    {{0, false}, {1, false}, {2, false}},  // 0
    {{1, true}, {0, false}, {2, false}},   // 1
    {{0, true}, {1, true}, {2, false}},    // 2
    {{1, false}, {0, true}, {2, false}},   // 3
    {{0, false}, {1, true}, {2, true}},    // 4
    {{1, false}, {0, false}, {2, true}},   // 5
    {{0, true}, {1, false}, {2, true}},    // 6
    {{1, true}, {0, true}, {2, true}},     // 7
    {{0, false}, {2, true}, {1, false}},   // 8
    {{2, false}, {0, false}, {1, false}},  // 9
    {{0, false}, {2, false}, {1, true}},   // 10
    {{2, true}, {0, false}, {1, true}},    // 11
    {{2, false}, {1, false}, {0, true}},   // 12
    {{2, true}, {1, false}, {0, false}},   // 13
    {{1, true}, {0, true}, {2, true}},     // 14
    {{1, false}, {0, false}, {2, true}},   // 15
    {{1, false}, {2, true}, {0, true}},    // 16
    {{2, true}, {1, true}, {0, true}},     // 17
    {{1, true}, {2, false}, {0, true}},    // 18
    {{0, true}, {2, true}, {1, true}},     // 19
    {{0, true}, {2, false}, {1, false}},   // 20
    {{1, true}, {2, true}, {0, false}},    // 21
    {{2, false}, {1, true}, {0, false}},   // 22
    {{1, false}, {2, false}, {0, false}},  // 23
    {{2, false}, {0, true}, {1, true}},    // 24
    {{2, true}, {0, true}, {1, false}},    // 25
};

}  // namespace

void sensor_rotate(vec3_t *v, unsigned rotation) {
    const float x = v->x, y = v->y, z = v->z;
    // The table ends at 25, so 26 has to be handled before the range check.
    if (rotation == 26) {
        *v = {-0.707f * (x + y), 0.707f * (x - y), z};
        return;
    }
    if (rotation >= 26) return;
    const float in[3] = {x, y, z};
    float out[3];
    for (int k = 0; k < 3; k++) {
        const rotation_axis_t &r = kRotations[rotation][k];
        // Reads from the copy, as v still supplies all three inputs: rotation 1 turns (1, 2, 3)
        // into (-2, 1, 3).
        out[k] = r.negate ? -in[r.from] : in[r.from];
    }
    *v = {out[0], out[1], out[2]};
}
