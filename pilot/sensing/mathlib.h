// Shared numeric helpers of the flight code: frame and angle conventions,
// Euler / quaternion / direction-cosine conversions, angle wrapping, the
// fast inverse square root of the attitude filter, the second-order
// Butterworth low-pass, the NaN-safe clamp, the windowed variance and the
// fixed sensor mounting rotations.
//
// Body frame: x forward, y right, z down. Earth frame: z down. A level
// vehicle at rest reads (0, 0, -GRAVITY) on its accelerometer. Angles between
// modules are degrees; trigonometry is done in radians.
#pragma once

#include <cstddef>

constexpr float GRAVITY = 9.80665f;
constexpr double DEG_TO_RAD = 0.017453292519943295;
constexpr double RAD_TO_DEG = 57.29577951308232;

struct vec3_t {
    float x, y, z;
};

// Unit quaternion, scalar first, rotating body to earth.
struct quat_t {
    float w, x, y, z;
};

// Degrees, intrinsic Z-Y-X (yaw, then pitch, then roll).
struct euler_t {
    float roll, pitch, yaw;
};

// Row-major body-to-earth matrix: v_earth = R * v_body.
struct dcm_t {
    float m[3][3];
};

// Second-order Butterworth low-pass. A cutoff <= 0 passes the input through.
struct lpf2p_t {
    float cutoff;
    float a1, a2;
    float b0, b1, b2;
    float d1, d2;
};

// Degrees to radians and back (double product, rounded to float).
inline float deg_to_rad(float deg) {
    return static_cast<float>(deg * DEG_TO_RAD);
}
inline float rad_to_deg(float rad) {
    return static_cast<float>(rad * RAD_TO_DEG);
}

float wrap_180(float deg);  // [-180, 180]
float wrap_360(float deg);  // [0, 360)
float inv_sqrt(float x);    // about 1/sqrt(x), one Newton step

void euler_to_quat(const euler_t *e, quat_t *q);
void quat_to_euler(const quat_t *q, euler_t *e);
void euler_to_dcm(const euler_t *e, dcm_t *r);
void dcm_mul(const dcm_t *r, const vec3_t *in, vec3_t *out);             // R * v
void dcm_mul_transposed(const dcm_t *r, const vec3_t *in, vec3_t *out);  // R^T * v

void lpf2p_set_cutoff(lpf2p_t *f, float sample_hz, float cutoff_hz);
float lpf2p_apply(lpf2p_t *f, float x);

// A NaN value gives the middle of the range.
float constrain_f(float value, float min, float max);

// Population variance of n samples.
float window_variance(const float *ring, size_t n);

// Mounting rotations 0..26; any other index leaves the vector unchanged.
void sensor_rotate(vec3_t *v, unsigned rotation);

constexpr unsigned ROTATION_IMU = 6;
constexpr unsigned ROTATION_FLOW = 1;
