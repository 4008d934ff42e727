/*
 * Estimates attitude by integrating the gyro into a quaternion and pulling it towards the
 * accelerometer's vertical and, once switched on, the magnetometer's heading. att_update is the
 * driver: it takes in new samples, decides whether to start over, then either averages for a
 * second to find a first attitude or runs filter_step and publish. Everything lives in the single
 * static st, and readers get the record that publish last wrote. att_register must come before
 * att_init, because it zeroes the whole state, including the filters that att_init sets up.
 */
#include "sensing/att.h"

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "sensing/imu.h"
#include "sensing/links.h"

namespace {

struct gains {
    float kp_acc, ki_acc, kp_mag, ki_mag;
};

constexpr float SETTLE_TIME = 0.5f;
constexpr float SPEED_THRESHOLD = 0.4f;
constexpr float I_STEP_LIMIT = 1e-7f;

// Rates and the integrals added to them are in rad/s, while the three mag_ heading values are in
// degrees. The _new flags mark samples that filter_step has not consumed yet.
struct filter_state {
    uint8_t initialised;
    float mag_heading, mag_step, mag_heading_f;
    vec3_t i_acc;
    vec3_t i_mag;
    quat_t q;
    vec3_t rate_corr;
    vec3_t acc;
    vec3_t rate;
    vec3_t mag;
    uint8_t acc_new, rate_new, mag_new;
    uint8_t mag_yaw_on;
};

struct accumulator {
    float timer;
    int count;
    vec3_t acc_sum, mag_sum;
};

struct att_state {
    filter_state f;
    // Indexed by AttGainMode, so the rows filled in by att_register have to follow the order of
    // that enum.
    gains table[4];
    AttGainMode mode;
    uint8_t flip;
    float settle;
    gains g;
    att_record_t rec;
    accumulator init;
    lpf2p_t rate_lpf[3];
    uint8_t mag_was_usable, armed_latch;
    float debug_timer;
};

att_state st;

// Bounds how fast the x and y gyro corrections can grow in one step: with ki 0.003, an error of
// 0.1 and dt 0.002 the raw step is 6e-7 and is cut to 1e-7. NaN becomes 0 because a NaN added to
// the integral would never leave it.
float clamp_i_step(float v) {
    if (std::isnan(v)) return 0.0f;
    return constrain_f(v, -I_STEP_LIMIT, I_STEP_LIMIT);
}

// Body-to-earth matrix of a unit quaternion.
void quat_to_dcm(const quat_t &q, dcm_t *r) {
    const float w = q.w, x = q.x, y = q.y, z = q.z;
    r->m[0][0] = 1.0f - 2.0f * (y * y + z * z);
    r->m[0][1] = 2.0f * (x * y - w * z);
    r->m[0][2] = 2.0f * (x * z + w * y);
    r->m[1][0] = 2.0f * (x * y + w * z);
    r->m[1][1] = 1.0f - 2.0f * (x * x + z * z);
    r->m[1][2] = 2.0f * (y * z - w * x);
    r->m[2][0] = 2.0f * (x * z - w * y);
    r->m[2][1] = 2.0f * (y * z + w * x);
    r->m[2][2] = 1.0f - 2.0f * (x * x + y * y);
}

// Tilt-compensated heading (radians) of a field vector.
float tilt_heading(const vec3_t &m, float roll, float pitch, int *ok) {
    // Roll and pitch are in radians. When level this reduces to atan2(-m.y, m.x), so a field with
    // equal positive x and y gives -45 degrees. The result is returned even when ok is 0.
    const float num = m.z * std::sin(roll) - m.y * std::cos(roll);
    const float den = m.x * std::cos(pitch) + m.y * std::sin(roll) * std::sin(pitch) +
                      m.z * std::cos(roll) * std::sin(pitch);
    *ok = (num != 0.0f && den != 0.0f) ? 1 : 0;
    return std::atan2(num, den);
}

void select_gains(float dt, int armed) {
    if (!armed) {
        st.mode = ATT_GAIN_DISARMED;
        // A full settle timer while disarmed means that arming at rest selects the settled gains
        // on the first step. After movement the timer restarts from 0, and the speed must stay at
        // or below the threshold for 0.5 s.
        st.settle = SETTLE_TIME;
    } else if (st.flip) {
        st.mode = ATT_GAIN_FLIP;
    } else {
        float fwd = 0.0f, right = 0.0f;
        sensing_links()->nav_speed(&fwd, &right);
        const float speed = std::sqrt(fwd * fwd + right * right);
        if (speed > SPEED_THRESHOLD) {
            st.mode = ATT_GAIN_MOVING;
            st.settle = 0.0f;
        } else {
            st.settle += dt;
            if (st.settle >= SETTLE_TIME) {
                st.settle = SETTLE_TIME;
                st.mode = ATT_GAIN_SETTLED;
            }
        }
    }
    st.g = st.table[st.mode];
}

void filter_step(float dt, int armed) {
    filter_state &f = st.f;
    select_gains(dt, armed);
    // Runs after the gains are chosen, so the mode and settle timer advance even when there is no
    // new sample to integrate.
    if (!f.acc_new || !f.rate_new) return;

    float q0 = f.q.w, q1 = f.q.x, q2 = f.q.y, q3 = f.q.z;
    vec3_t w = {0.0f, 0.0f, 0.0f};
    float ax = f.acc.x, ay = f.acc.y, az = f.acc.z;
    if (!(ax == 0.0f && ay == 0.0f && az == 0.0f)) {
        const float n = inv_sqrt(ax * ax + ay * ay + az * az);
        ax *= n;
        ay *= n;
        az *= n;
        // Half of the estimated down direction in body axes, (0, 0, 0.5) when level. The
        // accelerometer reads negative z when level, which is why the error is v x a. With a level
        // estimate and a true roll of 30 degrees, ay is -0.5 and ex becomes +0.25, turning the
        // estimate towards the true roll.
        const float vx = q1 * q3 - q0 * q2;
        const float vy = q0 * q1 + q2 * q3;
        const float vz = 0.5f - q1 * q1 - q2 * q2;
        const float ex = vy * az - vz * ay;
        const float ey = vz * ax - vx * az;
        const float ez = vx * ay - vy * ax;
        f.i_acc.x += clamp_i_step(st.g.ki_acc * ex * dt);
        f.i_acc.y += clamp_i_step(st.g.ki_acc * ey * dt);
        f.i_acc.z += st.g.ki_acc * ez * dt;
        w.x = f.rate.x + f.i_acc.x + st.g.kp_acc * ex;
        w.y = f.rate.y + f.i_acc.y + st.g.kp_acc * ey;
        w.z = f.rate.z + f.i_acc.z + st.g.kp_acc * ez;
    }
    f.acc_new = 0;
    f.rate_new = 0;

    float yaw_term = 0.0f;
    if (f.mag_new) {
        vec3_t m = f.mag;
        if (!(m.x == 0.0f && m.y == 0.0f && m.z == 0.0f)) {
            const float n = inv_sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
            m = {m.x * n, m.y * n, m.z * n};
            dcm_t r;
            quat_to_dcm(f.q, &r);
            vec3_t h;
            dcm_mul(&r, &m, &h);
            const double hx = h.x, hy = h.y;
            // The reference field keeps the measured horizontal strength but points it along earth
            // x, so no local declination or dip is needed and a mismatch in direction shows up as
            // heading error.
            const float bx = static_cast<float>(std::sqrt(hx * hx + hy * hy));
            const float bz = h.z;
            euler_t e;
            quat_to_euler(&f.q, &e);
            int ok = 0;
            const float head = tilt_heading(m, deg_to_rad(e.roll), deg_to_rad(e.pitch), &ok);
            if (ok) {
                f.mag_heading = wrap_180(rad_to_deg(head));
                // The wrap makes the filter take the short way round: from 179 to a new -179 the
                // difference is 2, not -358, and the filtered heading moves by 0.16 to 179.16.
                f.mag_step = wrap_180(f.mag_heading - f.mag_heading_f) * 0.08f;
                f.mag_heading_f = wrap_180(f.mag_heading_f + f.mag_step);
            }
            if (f.mag_yaw_on) {
                const vec3_t b = {bx, 0.0f, bz};
                vec3_t wv;
                dcm_mul_transposed(&r, &b, &wv);
                const vec3_t em = {m.y * wv.z - m.z * wv.y, m.z * wv.x - m.x * wv.z,
                                   m.x * wv.y - m.y * wv.x};
                f.i_mag.x += st.g.ki_mag * em.x * dt;
                f.i_mag.y += st.g.ki_mag * em.y * dt;
                f.i_mag.z += st.g.ki_mag * em.z * dt;
                // Only the body z part reaches the rates, so the magnetometer does not feed the
                // roll and pitch corrections directly. The term is 0 again on steps without a new
                // magnetometer sample.
                yaw_term = f.i_mag.z + st.g.kp_mag * em.z;
            } else {
                // Holding the integral at 0 while magnetometer yaw is off means that it starts
                // without old error when att_set_yaw turns it on.
                f.i_mag = {0.0f, 0.0f, 0.0f};
            }
        }
        f.mag_new = 0;
    }

    w.z += yaw_term;
    f.rate_corr = w;
    const float h = 0.5f * dt;
    const float n0 = q0 + (-q1 * w.x - q2 * w.y - q3 * w.z) * h;
    const float n1 = q1 + (q0 * w.x + q2 * w.z - q3 * w.y) * h;
    const float n2 = q2 + (q0 * w.y - q1 * w.z + q3 * w.x) * h;
    const float n3 = q3 + (q0 * w.z + q1 * w.y - q2 * w.x) * h;
    // A first-order step lengthens the quaternion slightly each time; without this the unit length
    // that quat_to_dcm relies on would drift away.
    const float n = inv_sqrt(n0 * n0 + n1 * n1 + n2 * n2 + n3 * n3);
    f.q = {n0 * n, n1 * n, n2 * n, n3 * n};
}

// Only marks the filter uninitialised and empties the averages. The record keeps its last angles,
// and the next attitude takes about a second of samples.
void att_reset() {
    st.f.initialised = 0;
    std::memset(&st.init, 0, sizeof st.init);
    console_infof(MOD_ATT, "reset\r\n");
}

void init_from_average(float dt) {
    accumulator &a = st.init;
    a.timer += dt;
    // The first 0.2 s are left out of the averages, which then run until 1 s.
    if (a.timer < 0.2f) return;
    a.acc_sum.x += st.f.acc.x;
    a.acc_sum.y += st.f.acc.y;
    a.acc_sum.z += st.f.acc.z;
    if (st.f.mag_new) {
        a.mag_sum.x += st.f.mag.x;
        a.mag_sum.y += st.f.mag.y;
        a.mag_sum.z += st.f.mag.z;
    }
    a.count++;
    if (a.timer < 1.0f) return;

    const float n = static_cast<float>(a.count);
    const vec3_t acc = {a.acc_sum.x / n, a.acc_sum.y / n, a.acc_sum.z / n};
    // Divided by the number of passes and not of magnetometer samples; the common scale cancels in
    // the heading's atan2.
    const vec3_t mag = {a.mag_sum.x / n, a.mag_sum.y / n, a.mag_sum.z / n};
    console_infof(MOD_ATT, "acc: %3.3f %3.3f %3.3f\r\n", acc.x, acc.y, acc.z);
    console_infof(MOD_ATT, "mag: %3.3f %3.3f %3.3f\r\n", mag.x, mag.y, mag.z);
    st.f.initialised = 1;
    st.f.mag_yaw_on = 0;
    st.f.i_acc = {0.0f, 0.0f, 0.0f};
    st.f.i_mag = {0.0f, 0.0f, 0.0f};
    // A level accelerometer reads (0, 0, -g), giving 0. With y at -0.5 g and z at -0.87 g the
    // result is about +30 degrees.
    const float roll = -std::atan2(acc.y, -acc.z);
    const float sp = acc.x / GRAVITY;
    // A reading of 1 g or more along x would make asin return NaN or sit at its limit, so pitch
    // starts from 0 instead.
    const float pitch = std::fabs(sp) < 1.0f ? std::asin(sp) : 0.0f;
    float yaw = 0.0f;
    // Without any magnetometer samples the average is 0 and the yaw starts from 0.
    if (std::fabs(mag.x) > 0.001f) {
        int ok = 0;
        yaw = tilt_heading(mag, roll, pitch, &ok);
    }
    euler_t e = {rad_to_deg(roll), rad_to_deg(pitch), wrap_180(rad_to_deg(yaw))};
    euler_to_quat(&e, &st.f.q);
    console_infof(MOD_ATT, "init att:%3.3f,%3.3f,%3.3f\r\n", e.roll, e.pitch, e.yaw);
    st.rec.yaw_gyro = 0.0f;
}

void publish(float dt) {
    att_record_t &r = st.rec;
    euler_t e;
    quat_to_euler(&st.f.q, &e);
    r.roll = e.roll;
    r.pitch = e.pitch;
    // Runs on without wrapping and ignores yaw_offset, unlike the yaw fields below.
    r.yaw_gyro += static_cast<float>(dt * st.f.rate_corr.z * RAD_TO_DEG);
    r.yaw_raw = e.yaw;
    // With a raw yaw of 170 and an offset of -30 the difference is 200, published as -160. The
    // matrix R is built from this relative yaw, whereas the quaternion keeps the raw one.
    r.yaw = wrap_180(r.yaw_raw - r.yaw_offset);
    r.mag_yaw = wrap_180(st.f.mag_heading_f - r.yaw_offset);
    r.acc = st.f.acc;
    r.rate = st.f.rate_corr;
    const euler_t rel = {r.roll, r.pitch, r.yaw};
    euler_to_dcm(&rel, &r.R);
    r.rate_filt.x = lpf2p_apply(&st.rate_lpf[0], r.rate.x);
    r.rate_filt.y = lpf2p_apply(&st.rate_lpf[1], r.rate.y);
    r.rate_filt.z = lpf2p_apply(&st.rate_lpf[2], r.rate.z);
    r.valid = 1;
}

void debug_print(float dt, int mag_usable) {
    if (!console_debug_enabled(MOD_ATT)) return;
    st.debug_timer += dt;
    if (st.debug_timer < 0.2f) return;
    st.debug_timer = 0.0f;
    const att_record_t &r = st.rec;
    if (mag_usable)
        console_debugf(MOD_ATT, "att:(%3.1f,%3.1f,%3.1f) mag:(%3.1f,%3.1f) temp:%3.3f,%3.3f\r\n",
                       r.roll, r.pitch, r.yaw, r.mag_yaw, st.f.mag_heading, imu_tt(), imu_tf());
    else
        console_debugf(MOD_ATT, "att:(%3.1f,%3.1f,%3.1f) temp:%3.3f,%3.3f\r\n", r.roll, r.pitch,
                       r.yaw, imu_tt(), imu_tf());
}

}  // namespace

int att_register() {
    std::memset(&st, 0, sizeof st);
    st.table[0] = {3.0f, 0.001f, 1.0f, 0.002f};
    st.table[1] = {0.15f, 0.003f, 1.2f, 0.002f};
    st.table[2] = {0.0f, 0.0f, 0.0f, 0.0f};
    st.table[3] = {0.02f, 0.002f, 1.2f, 0.002f};
    st.f.q = {1.0f, 0.0f, 0.0f, 0.0f};
    return 1;
}

int att_init() {
    st.f.initialised = 0;
    st.rec.valid = 0;
    const float xy = imu_cutoff_xy(), z = imu_cutoff_z();
    for (int i = 0; i < 3; i++) st.rate_lpf[i] = lpf2p_t{};
    lpf2p_set_cutoff(&st.rate_lpf[0], 500.0f, xy);
    lpf2p_set_cutoff(&st.rate_lpf[1], 500.0f, xy);
    lpf2p_set_cutoff(&st.rate_lpf[2], 500.0f, z);
    console_infof(MOD_ATT, "init gyro xy:%3.1f z:%3.1f\r\n", xy, z);
    return 1;
}

void att_update(float dt) {
    const sensing_links_t *links = sensing_links();
    const MagStatus mag_status = links->mag_status();
    const int armed = links->armed();

    // Returning here leaves the whole record as it was, including valid, so readers go on seeing
    // the last attitude.
    if (!imu_sample_ok() || imu_data_stale()) return;

    st.f.acc = imu_acc_filt();
    st.f.rate = imu_gyro();
    st.f.acc_new = 1;
    st.f.rate_new = 1;
    const int mag_usable =
        (mag_status == MAG_STATUS_HEALTHY || mag_status == MAG_STATUS_UNCALIBRATED) ? 1 : 0;
    if (mag_usable) {
        vec3_t m;
        // One non-finite component would pass through the yaw correction into the quaternion and
        // stay there, so such a sample is dropped whole.
        if (links->mag_sample(&m) && std::isfinite(m.x) && std::isfinite(m.y) &&
            std::isfinite(m.z)) {
            st.f.mag = m;
            st.f.mag_new = 1;
        }
    }

    // Setting the latch when the magnetometer becomes usable makes the block below reset at once
    // if disarmed, so the new attitude can use its heading. If armed, the reset waits for
    // disarming. Calibration clears mag_was_usable, so finishing it triggers this again.
    if (!st.mag_was_usable && mag_usable) {
        st.armed_latch = 1;
        st.mag_was_usable = 1;
    } else if (mag_status == MAG_STATUS_CALIBRATING) {
        st.mag_was_usable = 0;
    }
    if (!st.armed_latch && armed) {
        st.armed_latch = 1;
    } else if (st.armed_latch && !armed) {
        // Clearing the latch before the reset makes it happen once per disarming, not on each
        // disarmed pass.
        st.armed_latch = 0;
        att_reset();
    }

    if (st.f.initialised) {
        filter_step(dt, armed);
        publish(dt);
    } else {
        init_from_average(dt);
        st.f.mag_new = 0;
        st.rec.valid = 0;
    }
    debug_print(dt, mag_usable);
}

void att_set_flip(int flag) {
    st.flip = flag ? 1 : 0;
    console_infof(MOD_ATT, "flip mode:%d\r\n", flag);
}

// Makes the current heading read as the given yaw. Without the magnetometer only the offset moves:
// raw 100 and yaw 0 give offset 100. With it, the quaternion is rebuilt on the filtered magnetic
// heading using the last published roll and pitch, and magnetometer correction stays on until the
// next initialisation.
void att_set_yaw(float yaw, int use_mag) {
    att_record_t &r = st.rec;
    if (!use_mag) {
        r.yaw_offset = r.yaw_raw - yaw;
    } else {
        const euler_t e = {r.roll, r.pitch, st.f.mag_heading_f};
        euler_to_quat(&e, &st.f.q);
        st.f.mag_yaw_on = 1;
        r.yaw_raw = st.f.mag_heading_f;
        r.yaw_offset = st.f.mag_heading_f - yaw;
    }
    r.yaw = wrap_180(r.yaw_raw - r.yaw_offset);
}

void att_get_record(att_record_t *dst) {
    std::memcpy(dst, &st.rec, sizeof *dst);
}

att_integrals_t att_get_integrals() {
    return {st.f.i_acc, st.f.i_mag};
}

att_gain_state_t att_get_gain_state() {
    return {st.mode, st.flip, st.settle, st.g.kp_acc, st.g.ki_acc, st.g.kp_mag, st.g.ki_mag};
}

quat_t att_get_quat() {
    return st.f.q;
}
int att_initialised() {
    return st.f.initialised;
}
float att_roll() {
    return st.rec.roll;
}
float att_pitch() {
    return st.rec.pitch;
}
float att_yaw() {
    return st.rec.yaw;
}
uint8_t att_valid() {
    return st.rec.valid;
}
