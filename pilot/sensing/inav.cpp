/*
 * Fuses accelerometer data with barometer, range, flow and external position measurements in five
 * estimators that share one record, g_inav. Each step predicts a common velocity and three
 * position solutions from the acceleration, then lets every estimator correct its own position and
 * bias. Only the estimators chosen as drivers, one for altitude and at most one for horizontal
 * motion, also correct the shared velocity and accelerometer bias. The choice is made before the
 * estimators run, so it rests on the valid flags left by the previous step. Here z points down,
 * hence the minus signs on heights and climb rates.
 */
#include "sensing/inav.h"

#include <cmath>
#include <cstring>

#include "core/console.h"

namespace {

constexpr float LOOP_HZ = 500.0f;
constexpr float ACC_FILTER_HZ = 2.0f;
constexpr float HOLD_TIME = 0.02f;
// Zero still counts as holding, so an idle hold has to be negative.
constexpr float NOT_HOLDING = -1.0f;
constexpr float ABS_DEFAULT[3] = {0.45f, 0.55f, 0.09f};
// Change per step; the slew is tied to the loop rate, not to dt.
constexpr float ABS_STEP[3] = {0.0004f, 0.0004f, 0.0002f};

inav_record_t g_inav;

using Est = inav_estimator_t;

Est &est(InavEstimator e) {
    return g_inav.est[e];
}

void set_weights(Est &e, float p, float v, float b) {
    e.w_pos = p;
    e.w_vel = v;
    e.w_bias = b;
}

bool finite3(const vec3_t &v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// Needed whenever an estimate is set to its measurement: the old difference would otherwise be
// applied to the new value on every step until the next sample.
void clear_innovations(Est &e) {
    e.e_p = {0.0f, 0.0f, 0.0f};
    e.e_v = {0.0f, 0.0f, 0.0f};
}

// Axes an estimator corrects and where its own bias values live.
struct Axes {
    bool xy;      // x and y, else z
    int bias0;    // own bias of x (or of z)
    int bias1;    // own bias of y, or -1
    vec3_t *pos;  // its position solution
    bool by_pos;  // bias feedback from the position innovation (alt_abs)
};

// The third-order complementary correction shared by every estimator.
void correct(const Est &e, const Axes &a, bool drives, float dt) {
    // One non-finite value skips the whole correction, because a NaN written to the shared
    // velocity or bias would stay there.
    if (!std::isfinite(dt) || !std::isfinite(e.w_pos) || !std::isfinite(e.w_vel) ||
        !std::isfinite(e.w_bias) || !finite3(e.e_p) || !finite3(e.e_v))
        return;
    vec3_t c = {0.0f, 0.0f, 0.0f};
    const float k = a.by_pos ? e.w_pos * e.w_pos : e.w_vel * e.w_vel;
    const vec3_t &src = a.by_pos ? e.e_p : e.e_v;
    if (a.xy) {
        c.x = k * src.x;
        c.y = k * src.y;
    } else {
        c.z = k * src.z;
    }
    vec3_t o;
    // The innovation is in earth axes but the bias belongs to the sensor, so it is turned back
    // into body axes.
    dcm_mul_transposed(&g_inav.R, &c, &o);
    const float wb = e.w_bias * dt;
    vec3_t &vel = g_inav.vel;
    vec3_t &bias = g_inav.acc_bias;
    if (a.xy) {
        // The sign is negative because a measurement ahead of the estimate means too much bias was
        // being subtracted from the acceleration.
        g_inav.bias[a.bias0] -= o.x * wb;
        g_inav.bias[a.bias1] -= o.y * wb;
        a.pos->x += e.w_pos * e.e_p.x * dt;
        a.pos->y += e.w_pos * e.e_p.y * dt;
        // An estimator that is not driving still tracks its own position and bias, so it is up to
        // date when it takes over.
        if (!drives) return;
        vel.x += e.w_vel * e.e_v.x * dt;
        vel.y += e.w_vel * e.e_v.y * dt;
        bias.x -= o.x * wb;
        bias.y -= o.y * wb;
    } else {
        g_inav.bias[a.bias0] -= o.z * wb;
        a.pos->z += e.w_pos * e.e_p.z * dt;
        if (!drives) return;
        vel.z += e.w_vel * e.e_v.z * dt;
        bias.z -= o.z * wb;
    }
}

// Acts on the change from armed to disarmed only, dropping biases and valid flags so that every
// estimator has to qualify again. Positions, velocity and profiles are kept.
void rearm_latch(const inav_input_t *in) {
    if (!in->armed && g_inav.armed) {
        console_infof(MOD_INAV, "reinit\r\n");
        g_inav.acc_bias = {0.0f, 0.0f, 0.0f};
        std::memset(g_inav.bias, 0, sizeof g_inav.bias);
        std::memset(g_inav.valid, 0, sizeof g_inav.valid);
        g_inav.armed = 0;
    } else if (in->armed && !g_inav.armed) {
        g_inav.armed = 1;
    }
}

// Produces earth acceleration with and without bias removal. The raw one lets the resting
// estimator measure the bias without seeing its own result.
void accelerations(const inav_input_t *in) {
    g_inav.R = in->att.R;
    g_inav.acc_body_raw = in->att.acc;
    const vec3_t &b = g_inav.acc_bias;
    g_inav.acc_body = {in->att.acc.x - b.x, in->att.acc.y - b.y, in->att.acc.z - b.z};
    dcm_mul(&g_inav.R, &g_inav.acc_body, &g_inav.acc_earth);
    dcm_mul(&g_inav.R, &g_inav.acc_body_raw, &g_inav.acc_earth_raw);
    // A resting accelerometer reads -GRAVITY along the down axis, so adding it leaves about zero.
    g_inav.acc_earth.z += GRAVITY;
    g_inav.acc_earth_raw.z += GRAVITY;
}

void predict(float dt) {
    if (!std::isfinite(dt)) return;
    // Indexing from x relies on vec3_t holding x, y and z as adjacent floats.
    float *vel = &g_inav.vel.x;
    const float *acc = &g_inav.acc_earth.x;
    float *pos[3] = {&g_inav.pos_abs.x, &g_inav.pos_loc.x, &g_inav.pos_rel.x};
    for (int i = 0; i < 3; i++) {
        // A bad acceleration is taken as zero, so the axis coasts at its last velocity.
        const float a = std::isfinite(acc[i]) ? acc[i] : 0.0f;
        const float s = a * dt;
        // Positions use the velocity from before this step, so they must be advanced first. With
        // velocity 2, acceleration 1 and dt 0.002 they gain 0.004002 and the velocity becomes
        // 2.002.
        for (float *p : pos) p[i] += vel[i] * dt + s * dt / 2.0f;
        vel[i] += s;
    }
}

// Range is preferred for altitude, then the external position if its vertical velocity variance is
// low, and the barometer otherwise, even while it is not valid. With no horizontal source, x and y
// velocity rest on prediction alone.
void choose_drivers(const inav_input_t *in) {
    std::memset(g_inav.drive, 0, sizeof g_inav.drive);
    const uint8_t *v = g_inav.valid;
    if (v[INAV_ALT_REL])
        g_inav.drive[INAV_ALT_REL] = 1;
    else if (v[INAV_ALT_LOC] && in->loc_vz_var <= 0.05f)
        g_inav.drive[INAV_ALT_LOC] = 1;
    else
        g_inav.drive[INAV_ALT_ABS] = 1;
    if (v[INAV_POS_LOC] && in->loc_pos_usable)
        g_inav.drive[INAV_POS_LOC] = 1;
    else if (v[INAV_POS_REL])
        g_inav.drive[INAV_POS_REL] = 1;
}

// One step of each slewed target toward its default, landing on it.
void slew_targets() {
    for (int i = 0; i < 3; i++) {
        float &t = g_inav.target[i];
        if (t > ABS_DEFAULT[i])
            t = std::fmax(t - ABS_STEP[i], ABS_DEFAULT[i]);
        else if (t < ABS_DEFAULT[i])
            t = std::fmin(t + ABS_STEP[i], ABS_DEFAULT[i]);
    }
}

// Only profile 0 glides, through the targets; the others apply their weights at once.
void alt_abs_profile_weights(Est &e) {
    switch (e.profile) {
        case 0:
            slew_targets();
            set_weights(e, g_inav.target[0], g_inav.target[1], g_inav.target[2]);
            break;
        case 1:
            set_weights(e, 2.2f, 1.5f, 0.001f);
            break;
        case 2:
            set_weights(e, 8.0f, 1.5f, 0.0f);
            break;
        case 3:
            set_weights(e, 0.2f, 0.2f, 0.02f);
            break;
        case 4:
            set_weights(e, 0.7f, 0.7f, 0.02f);
            break;
        case 5:
            set_weights(e, 0.65f, 0.65f, 0.13f);
            break;
        default:
            break;
    }
}

void alt_abs_at_rest(const inav_input_t *in, Est &e) {
    if (!g_inav.valid[INAV_ALT_ABS] && g_inav.rest_pending && std::isfinite(in->baro_altf) &&
        std::isfinite(in->baro_velf)) {
        g_inav.pos_abs.z = -in->baro_altf;
        g_inav.vel.z = -in->baro_velf;
        clear_innovations(e);  // the estimate is the measurement
        const vec3_t &a = g_inav.acc_earth;
        const float mag = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        // Any step at or above 1 m/s^2 starts the quiet time over.
        g_inav.quiet_timer = mag < 1.0f ? g_inav.quiet_timer + in->dt : 0.0f;
        if (g_inav.quiet_timer >= 0.3f) {
            g_inav.rest_pending = 0;
            g_inav.quiet_timer = 0.0f;
            g_inav.ready_timer = 0.0f;
            console_infof(MOD_INAV, "alt_abs acc check done\r\n");
        }
    }
    for (int i = 0; i < 3; i++) g_inav.target[i] = ABS_DEFAULT[i];
    // The bias weight is zero because acc_bias.z is set directly below; feedback would compete
    // with it.
    set_weights(e, 2.2f, 1.5f, 0.0f);
    const float az = g_inav.acc_earth_raw.z;
    // The filter must be fed on every resting step; a bad value enters as 0 so that it cannot
    // poison the filter state.
    const float filtered = lpf2p_apply(&g_inav.acc_filter, std::isfinite(az) ? az : 0.0f);
    const vec3_t earth = {0.0f, 0.0f, filtered};
    vec3_t body;
    dcm_mul_transposed(&g_inav.R, &earth, &body);
    if (std::isfinite(body.z)) g_inav.acc_bias.z = body.z;
    // pos_abs.z is a negative height, so the sum is the disagreement: -12 with a barometer height
    // of 6 gives 6 m and fails. The estimate then has to pass the resting check again.
    if (std::fabs(g_inav.pos_abs.z + in->baro_altf) > 5.0f) {
        console_infof(MOD_INAV, "alt_abs fuse error:%3.3f,%3.3f\r\n", -g_inav.pos_abs.z,
                      in->baro_altf);
        g_inav.baro_fuse_error = 1;
        g_inav.rest_pending = 1;
        g_inav.valid[INAV_ALT_ABS] = 0;
    }
}

void alt_abs_in_flight(const inav_input_t *in, Est &e) {
    // A climb rate more than 0.8 m/s away from the barometer starts or renews a short hold, during
    // which the weak weights trust the prediction more.
    if (g_inav.vz_check && std::fabs(-g_inav.vel.z - in->baro_velf) > 0.8f) e.hold = HOLD_TIME;
    if (e.hold >= 0.0f) {
        set_weights(e, 0.3f, 0.3f, 0.0001f);
        e.hold -= in->dt;
    } else {
        alt_abs_profile_weights(e);
    }
    // Keeps alt_abs_ready from granting validity in flight and makes the resting check run after
    // the next disarming. Validity already granted is not taken away.
    g_inav.rest_pending = 1;
}

void alt_abs_ready(const inav_input_t *in) {
    if (in->imu_status != 0 || g_inav.rest_pending || g_inav.valid[INAV_ALT_ABS]) return;
    // The velocity is no longer pinned at this stage, so staying below 0.2 m/s for 0.5 s shows
    // that the estimate does not drift by itself.
    g_inav.ready_timer = std::fabs(g_inav.vel.z) < 0.2f ? g_inav.ready_timer + in->dt : 0.0f;
    if (g_inav.ready_timer >= 0.5f) {
        console_infof(MOD_INAV, "alt_abs bias ready %3.3f\r\n", g_inav.acc_bias.z);
        g_inav.ready_timer = 0.0f;
        g_inav.valid[INAV_ALT_ABS] = 1;
    }
}

void alt_abs(const inav_input_t *in) {
    Est &e = est(INAV_EST_ALT_ABS);
    if (in->baro_unusable) {
        g_inav.valid[INAV_ALT_ABS] = 0;
        return;
    }
    // Innovations change only with a new sample and are applied again on each step in between.
    if (in->baro_new) {
        e.e_p.z = -in->baro_altf - g_inav.pos_abs.z;
        e.e_v.z = -in->baro_velf - g_inav.vel.z;
    }
    if (!in->armed)
        alt_abs_at_rest(in, e);
    else
        alt_abs_in_flight(in, e);
    // Comes after the resting step, which clears rest_pending and the ready timer.
    alt_abs_ready(in);
    const Axes a = {false, INAV_BIAS_ALT_ABS_Z, -1, &g_inav.pos_abs, true};
    correct(e, a, g_inav.drive[INAV_ALT_ABS] != 0, in->dt);
}

// Starts a hold when armed and the velocity innovation jumps.
void spike_hold(const inav_input_t *in, Est &e, float limit) {
    // e_v keeps its value between samples, so a large innovation renews the hold on every step
    // until a new sample brings it below the limit.
    if (in->armed && std::fabs(e.e_v.z) > limit) e.hold = HOLD_TIME;
}

// Reports whether a hold is running and uses up one step of it; call it once per step. From 0.02 s
// at dt 0.002 it lasts about ten steps.
bool holding(Est &e, float dt) {
    if (e.hold < 0.0f) return false;
    e.hold -= dt;
    return true;
}

void alt_loc(const inav_input_t *in) {
    Est &e = est(INAV_EST_ALT_LOC);
    uint8_t &valid = g_inav.valid[INAV_ALT_LOC];
    if (in->loc_stale) {
        valid = 0;
        clear_innovations(e);
        return;
    }
    if (!valid && in->loc_z_valid && std::isfinite(in->loc_z)) {
        // Starting on the measurement avoids a long pull from an unrelated position. The shared
        // velocity is left alone.
        g_inav.pos_loc.z = -in->loc_z;
        clear_innovations(e);
        valid = 1;
    }
    if (!valid) return;
    if (in->loc_new) {
        e.e_p.z = -in->loc_z - g_inav.pos_loc.z;
        e.e_v.z = -in->loc_vz - g_inav.vel.z;
    }
    spike_hold(in, e, 1.0f);
    if (holding(e, in->dt))
        set_weights(e, 0.01f, 0.01f, 0.01f);
    else if (e.profile == 0)
        set_weights(e, 2.0f, 1.5f, 0.05f);
    const Axes a = {false, INAV_BIAS_ALT_LOC_Z, -1, &g_inav.pos_loc, false};
    correct(e, a, g_inav.drive[INAV_ALT_LOC] != 0, in->dt);
}

// Same course as alt_loc, with range data, a spike limit of 2 m/s and two selectable weight sets.
void alt_rel(const inav_input_t *in) {
    Est &e = est(INAV_EST_ALT_REL);
    uint8_t &valid = g_inav.valid[INAV_ALT_REL];
    if (in->range_stale) {
        valid = 0;
        clear_innovations(e);
        return;
    }
    if (!valid) {
        if (!std::isfinite(in->range_h)) return;
        g_inav.pos_rel.z = -in->range_h;
        clear_innovations(e);
        valid = 1;
    }
    if (in->range_new) {
        e.e_p.z = -in->range_h - g_inav.pos_rel.z;
        e.e_v.z = -in->range_vh - g_inav.vel.z;
    }
    spike_hold(in, e, 2.0f);
    if (holding(e, in->dt))
        set_weights(e, 0.5f, 0.005f, 0.005f);
    else if (e.profile == 0)
        set_weights(e, 1.2f, 0.8f, 0.1f);
    else if (e.profile == 1)
        set_weights(e, 4.0f, 4.0f, 0.01f);
    const Axes a = {false, INAV_BIAS_ALT_REL_Z, -1, &g_inav.pos_rel, false};
    correct(e, a, g_inav.drive[INAV_ALT_REL] != 0, in->dt);
}

// Corrects x and y from the external position and drops the solution when its velocity disagrees
// for too long.
void pos_loc(const inav_input_t *in) {
    Est &e = est(INAV_EST_POS_LOC);
    uint8_t &valid = g_inav.valid[INAV_POS_LOC];
    if (in->loc_stale) {
        valid = 0;
        clear_innovations(e);
        return;
    }
    if (!valid) {
        if (!std::isfinite(in->loc_x) || !std::isfinite(in->loc_y)) return;
        g_inav.pos_loc.x = in->loc_x;
        g_inav.pos_loc.y = in->loc_y;
        g_inav.gate_timer = 0.0f;
        clear_innovations(e);
        valid = 1;
    }
    // Precise data overrides any profile. Otherwise a non-zero profile leaves the weights as they
    // were last set.
    if (in->loc_precise)
        set_weights(e, 1.2f, 0.5f, 0.02f);
    else if (e.profile == 0)
        set_weights(e, 1.8f, 2.5f, 0.1f);
    if (in->loc_new) {
        e.e_p = {in->loc_x - g_inav.pos_loc.x, in->loc_y - g_inav.pos_loc.y, 0.0f};
        e.e_v = {in->loc_vx - g_inav.vel.x, in->loc_vy - g_inav.vel.y, 0.0f};
    }
    const float lim = g_inav.gate_limit;
    const bool outside = std::fabs(e.e_v.x) >= lim || std::fabs(e.e_v.y) >= lim;
    // A single step inside the limit clears the timer, so only 3 s of unbroken disagreement
    // counts.
    g_inav.gate_timer = outside ? g_inav.gate_timer + in->dt : 0.0f;
    if (g_inav.gate_timer >= g_inav.gate_time) {
        // If data is still arriving, the next step sets the position to the measurement and makes
        // the estimator valid again. Drivers are chosen before that, so it cannot drive during
        // that step.
        valid = 0;
        return;
    }
    const Axes a = {true, INAV_BIAS_POS_LOC_X, INAV_BIAS_POS_LOC_Y, &g_inav.pos_loc, false};
    correct(e, a, g_inav.drive[INAV_POS_LOC] != 0, in->dt);
}

void pos_rel_profile_weights(Est &e) {
    switch (e.profile) {
        case 0:
            set_weights(e, 1.2f, 1.2f, 0.7f);
            break;
        case 1:
            set_weights(e, 1.0f, 3.0f, 0.4f);
            break;
        case 2:
            set_weights(e, 3.0f, 10.0f, 0.0f);
            break;
        case 4:
            set_weights(e, 1.0f, 1.5f, 3.0f);
            break;
        case 5:
            set_weights(e, 1.0f, 1.5f, 0.02f);
            break;
        case 6:
            set_weights(e, 1.0f, 7.0f, 0.3f);
            break;
        default:
            break;
    }
}

// Valid as soon as flow data is fresh. The position is not set to the measurement at that point,
// only after a reset request.
void pos_rel(const inav_input_t *in) {
    Est &e = est(INAV_EST_POS_REL);
    if (in->flow_stale) {
        g_inav.valid[INAV_POS_REL] = 0;
        clear_innovations(e);
        return;
    }
    g_inav.valid[INAV_POS_REL] = 1;
    pos_rel_profile_weights(e);
    if (in->flow_new) {
        e.e_p = {in->flow_px - g_inav.pos_rel.x, in->flow_py - g_inav.pos_rel.y, 0.0f};
        e.e_v = {in->flow_vx - g_inav.vel.x, in->flow_vy - g_inav.vel.y, 0.0f};
        // The request stays pending until a new, finite sample arrives. Carrying it out also sets
        // the shared velocity, even if this estimator is not driving.
        if (g_inav.pos_rel_reset && finite3(e.e_p) && finite3(e.e_v)) {
            // The estimate now equals the measurement: nothing left to correct.
            g_inav.vel.x = in->flow_vx;
            g_inav.vel.y = in->flow_vy;
            g_inav.pos_rel.x = in->flow_px;
            g_inav.pos_rel.y = in->flow_py;
            clear_innovations(e);
            g_inav.pos_rel_reset = 0;
        }
    }
    const Axes a = {true, INAV_BIAS_POS_REL_X, INAV_BIAS_POS_REL_Y, &g_inav.pos_rel, false};
    correct(e, a, g_inav.drive[INAV_POS_REL] != 0, in->dt);
}

}  // namespace

int inav_init() {
    std::memset(&g_inav, 0, sizeof g_inav);
    // The zeros left by memset would count as a running hold.
    for (Est &e : g_inav.est) e.hold = NOT_HOLDING;
    lpf2p_set_cutoff(&g_inav.acc_filter, LOOP_HZ, ACC_FILTER_HZ);
    for (int i = 0; i < 3; i++) g_inav.target[i] = ABS_DEFAULT[i];
    set_weights(est(INAV_EST_ALT_ABS), 2.2f, 1.5f, 0.0f);
    console_infof(MOD_INAV, "alt_abs init acc_filter:%3.3f\r\n", ACC_FILTER_HZ);
    set_weights(est(INAV_EST_ALT_LOC), 2.0f, 1.5f, 0.05f);
    console_infof(MOD_INAV, "alt_loc init\r\n");
    set_weights(est(INAV_EST_ALT_REL), 1.2f, 0.8f, 0.1f);
    console_infof(MOD_INAV, "alt_rel init\r\n");
    set_weights(est(INAV_EST_POS_LOC), 1.8f, 2.5f, 0.1f);
    console_infof(MOD_INAV, "pos_loc init\r\n");
    set_weights(est(INAV_EST_POS_REL), 1.2f, 1.2f, 0.7f);
    console_infof(MOD_INAV, "pos_rel init\r\n");
    g_inav.gate_limit = 1.5f;
    g_inav.gate_timer = 0.0f;
    g_inav.gate_time = 3.0f;
    g_inav.vz_check = 1;
    g_inav.rest_pending = 1;
    // Starting as armed makes the first disarmed step pass through the same clean-up as a landing.
    g_inav.armed = 1;
    return 1;
}

void inav_step(const inav_input_t *input) {
    // A cycle time that is not a finite number advances nothing: no
    // prediction, no correction, no timer.
    inav_input_t copy;
    const inav_input_t *in = input;
    if (!std::isfinite(input->dt)) {
        copy = *input;
        copy.dt = 0.0f;
        in = &copy;
    }
    g_inav.baro_fuse_error = 0;
    // Runs before the attitude check, so a disarming is not missed while the attitude is invalid.
    rearm_latch(in);
    if (!in->att.valid) return;
    accelerations(in);
    predict(in->dt);
    choose_drivers(in);
    alt_abs(in);
    alt_loc(in);
    alt_rel(in);
    pos_loc(in);
    pos_rel(in);
}

void inav_get(inav_record_t *dst) {
    *dst = g_inav;
}

// Points to the live record, which the next step changes; use inav_get for a snapshot.
const inav_record_t *inav_record() {
    return &g_inav;
}

void inav_set_alt_abs_profile(int n) {
    // An unknown number is ignored and the current profile stays.
    if (n < 0 || n > 5) return;
    est(INAV_EST_ALT_ABS).profile = static_cast<uint8_t>(n);
    // Loads the slew targets with the profile 1 weights, so a later return to profile 0 glides
    // from these values instead of jumping.
    if (n == 1) {
        g_inav.target[0] = 2.2f;
        g_inav.target[1] = 1.5f;
        g_inav.target[2] = 0.001f;
    }
}

void inav_set_alt_rel_profile(int n) {
    if (n == 0 || n == 1) est(INAV_EST_ALT_REL).profile = static_cast<uint8_t>(n);
}

void inav_set_pos_rel_profile(int n) {
    // 3 is refused because pos_rel_profile_weights has no weights for it.
    if (n >= 0 && n <= 6 && n != 3) est(INAV_EST_POS_REL).profile = static_cast<uint8_t>(n);
}

void inav_set_pos_loc_profile(int n) {
    if (n >= 0 && n <= 255) est(INAV_EST_POS_LOC).profile = static_cast<uint8_t>(n);
}

void inav_set_vz_check(int enable) {
    g_inav.vz_check = enable ? 1 : 0;
}

// Takes effect through the next steps, since the weights themselves are not touched here.
void inav_reset_profiles() {
    for (Est &e : g_inav.est) e.profile = 0;
    g_inav.vz_check = 1;
}

// Only records the request; pos_rel carries it out with the next usable flow sample.
void inav_pos_rel_reset() {
    g_inav.pos_rel_reset = 1;
}

// Sends the barometer estimate back to the resting check, so while armed it cannot become valid
// again before the next disarming.
void inav_invalidate_alt_abs() {
    g_inav.valid[INAV_ALT_ABS] = 0;
    g_inav.rest_pending = 1;
}
