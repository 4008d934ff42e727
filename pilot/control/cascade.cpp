/*
 * Turns stick commands and angle, velocity, position or height targets into motor roll, pitch, yaw
 * and thrust through nested PID loops. Horizontally, a position error becomes a world-frame
 * velocity, is rotated into the body frame, then becomes an angle, a rate and finally a motor
 * command; vertically, a height error becomes a vertical speed and then thrust. An outer step
 * calls the inner ones itself, so a caller enters each axis at one level per tick, or the inner
 * controllers would run twice. Targets and controllers sit in one shared, unlocked g_cascade,
 * which cascade_init must fill first. The presets at the end retune or reset those same
 * controllers.
 */
#include "control/cascade.h"

#include <cmath>
#include <initializer_list>

#include "control/motor.h"
#include "core/console.h"
#include "core/param.h"

namespace {

constexpr float EPS = 1.1920929e-7f;
// Used only to set up the output filters; the steps themselves work with the dt they are given.
constexpr float LOOP_HZ = 500.0f;
constexpr float ANGLE_MAX = 30.0f;
// Counted from ground_ref and applied to the CTL_SRC_ABS height, while HEIGHT_MAX_LOCAL bounds the
// height targets of the other two sources.
constexpr float CEILING = 20.0f;
constexpr float HEIGHT_MAX_LOCAL = 10.0f;
constexpr float SETTLE_S = 1.0f;
constexpr float SETTLE_SPEED = 0.05f;

// Position and height targets are kept once per source, because each source measures in its own
// terms and a target from one would mean nothing to another.
struct Cascade {
    Pid pid[PID_COUNT];
    float roll_target, pitch_target, yaw_target;
    float roll_rate_target, pitch_rate_target, yaw_rate_target;
    float vx_target, vy_target, vz_target;
    float pos_tx[CTL_SRC_COUNT], pos_ty[CTL_SRC_COUNT];
    float alt_target[CTL_SRC_COUNT];
    // Validity seen by the previous hold call; comparing it with the current flags shows which
    // source has just become valid.
    uint8_t pos_prev_valid[CTL_SRC_COUNT], alt_prev_valid[CTL_SRC_COUNT];
    CtlSource pos_source, alt_source;
    // 1 while alt_rc_step holds a height, 0 from the first throttle input until the vertical speed
    // has settled.
    uint8_t alt_rc_hold;
    float alt_rc_settle;
    // Slow averages of the two velocity integrators, kept so that they can be put back later.
    float learned_x, learned_y;
};

Cascade g_cascade;

Pid *P(CtlPid which) {
    return &g_cascade.pid[which];
}

// Magnitude of a limit argument; a zero (within float epsilon) selects
// the step's default.
float limit_or(float limit, float fallback) {
    // The sign is dropped, so -1.5 and 1.5 both give a limit of 1.5.
    float a = std::fabs(limit);
    return a <= EPS ? fallback : a;
}

float above_ground() {
    const ctl_inputs_t *in = ctl_inputs();
    return in->alt[CTL_SRC_ABS] - in->ground_ref;
}

void set_row(CtlPid which, float kp, float ki, float kd) {
    pid_set_gains(P(which), kp, ki, kd);
}

// With gains_only set, the derivative filter and integrator limits stay as an earlier preset left
// them.
void angle_baseline(bool gains_only) {
    pid_set_kp(P(PID_ANGLE_ROLL), 0.3f);
    pid_set_kp(P(PID_ANGLE_PITCH), 0.3f);
    pid_set_kp(P(PID_ANGLE_YAW), 0.14f);
    set_row(PID_RR, 0.07f, 0.1f, 0.002f);
    set_row(PID_RP, 0.07f, 0.1f, 0.002f);
    set_row(PID_RY, 0.5f, 0.2f, 0.001f);
    if (gains_only) return;
    pid_set_d_alpha(P(PID_RR), 0.7f);
    pid_set_d_alpha(P(PID_RP), 0.7f);
    for (CtlPid r : {PID_RR, PID_RP, PID_RY}) pid_set_i_limits(P(r), 0.2f, -0.2f);
}

// Besides the gains this puts back the integrator limits and step sizes, so it also undoes presets
// that gave the position controllers an integral part.
void horizontal_baseline() {
    for (CtlPid p : {PID_PX, PID_PY}) {
        set_row(p, 1.0f, 0.0f, 0.0f);
        pid_set_i_limits(P(p), 0.0f, 0.0f);
        pid_set_i_step_max(P(p), 0.0f);
    }
    for (CtlPid v : {PID_VX, PID_VY}) {
        set_row(v, 0.6f, 0.1f, 0.0f);
        pid_set_d_alpha(P(v), 0.7f);
        pid_set_i_limits(P(v), 0.3f, -0.3f);
        pid_set_i_step_max(P(v), 1e-4f);
    }
}

// The lower integrator limit is the one value that differs between callers: alt_gains_default
// passes -1.0, ctl_full_reset passes 0.4.
void vertical_baseline(float i_min) {
    set_row(PID_PZ, 1.5f, 0.0f, 0.0f);
    pid_set_i_limits(P(PID_PZ), 0.0f, 0.0f);
    set_row(PID_VZ, 0.3f, 0.4f, 0.01f);
    pid_set_d_alpha(P(PID_VZ), 0.4f);
    pid_set_i_limits(P(PID_VZ), 1.0f, i_min);
}

// World-frame velocity from the position controllers of one source.
void position_to_world(CtlSource s, float dt, float *wx, float *wy) {
    // All sources share the same two controllers, so a change of source swaps the target and the
    // measurement but keeps the controller state.
    const ctl_inputs_t *in = ctl_inputs();
    *wx = pid_update(P(PID_PX), g_cascade.pos_tx[s] - in->pos_x[s], dt);
    *wy = pid_update(P(PID_PY), g_cascade.pos_ty[s] - in->pos_y[s], dt);
}

void world_to_body_step(float dt, float wx, float wy, float speed_limit, float rate_limit) {
    const float psi = deg_to_rad(ctl_inputs()->yaw);
    const float c = std::cos(psi), s = std::sin(psi);
    // Rotates by minus the yaw. At a yaw of 90 degrees c is 0 and s is 1, so a world velocity of
    // (1, 0) becomes (0, -1) in the body frame.
    vel_xy_step(dt, wx * c + wy * s, -wx * s + wy * c, speed_limit, rate_limit);
}

float alt_clamp_local(float h) {
    return constrain_f(h, 0.0f, HEIGHT_MAX_LOCAL);
}

}  // namespace

int cascade_init() {
    Cascade &c = g_cascade;
    // Clears targets, validity history and learned values too, so calling this again forgets any
    // hold in progress.
    c = Cascade{};
    pid_init(P(PID_ANGLE_ROLL), 0.3f, 0.0f, 0.0f, 0.0f, 0.0f);
    pid_init(P(PID_ANGLE_PITCH), 0.3f, 0.0f, 0.0f, 0.0f, 0.0f);
    pid_init(P(PID_ANGLE_YAW), 0.14f, 0.0f, 0.0f, 0.0f, 0.0f);
    for (CtlPid r : {PID_RR, PID_RP}) {
        pid_init(P(r), 0.07f, 0.1f, 0.002f, 0.2f, -0.2f);
        pid_set_d_alpha(P(r), 0.7f);
        pid_set_i_preset(P(r), -0.01f);
    }
    pid_init(P(PID_RY), 0.5f, 0.2f, 0.001f, 0.2f, -0.2f);
    for (CtlPid p : {PID_PX, PID_PY}) {
        pid_init(P(p), 1.0f, 0.0f, 0.0f, 0.0f, 0.0f);
        pid_set_out_filter(P(p), LOOP_HZ, 2.0f);
    }
    pid_init(P(PID_PZ), 1.5f, 0.0f, 0.0f, 0.0f, 0.0f);
    for (CtlPid v : {PID_VX, PID_VY}) {
        pid_init(P(v), 0.6f, 0.1f, 0.0f, 0.3f, -0.3f);
        pid_set_d_alpha(P(v), 0.7f);
        pid_set_i_preset(P(v), 0.03f);
        pid_set_i_step_max(P(v), 1e-4f);
        pid_set_out_filter(P(v), LOOP_HZ, 20.0f);
    }
    pid_init(P(PID_VZ), 0.3f, 0.4f, 0.01f, 1.0f, 0.4f);
    pid_set_d_alpha(P(PID_VZ), 0.4f);
    pid_set_i_preset(P(PID_VZ), 0.55f);
    for (Pid &p : c.pid) pid_reset(&p);
    // Starting in hold lets a first alt_rc_step with centred throttle hold height at once. The
    // cleared validity history makes each valid source count as fresh, so its target is captured
    // in that same call.
    c.alt_rc_hold = 1;

    float groups = 0.0f;
    param_get("MOTOR__GROUP_NUM", &groups);
    // The parameter counts from 1 and the log from 0, so 3 is printed as 2. The number is only
    // logged; it does not select gains.
    const int group = static_cast<int>(groups) - 1;
    console_infof(MOD_CON, "pid att group:%d\r\n", group);
    console_infof(MOD_CON, "pid vel_z group:%d\r\n", group);
    return 1;
}

const Pid *cascade_pid(CtlPid which) {
    // An index past the table gives null, so callers must check before using the result.
    return which < PID_COUNT ? &g_cascade.pid[which] : nullptr;
}

Pid *cascade_pid_mut(CtlPid which) {
    return which < PID_COUNT ? &g_cascade.pid[which] : nullptr;
}

// ---- attitude ----

void att_rate_rp_step(float dt, float roll_rate_target, float pitch_rate_target, float limit) {
    // A limit of 0 selects 0.2, and callers further out rely on this by passing 0 along.
    limit = limit_or(limit, 0.2f);
    Cascade &c = g_cascade;
    c.roll_rate_target = constrain_f(roll_rate_target, -limit, limit);
    c.pitch_rate_target = constrain_f(pitch_rate_target, -limit, limit);
    const ctl_inputs_t *in = ctl_inputs();
    motor_set_roll(pid_update(P(PID_RR), c.roll_rate_target - in->gyro.x, dt));
    motor_set_pitch(pid_update(P(PID_RP), c.pitch_rate_target - in->gyro.y, dt));
}

void att_yaw_rate_step(float dt, float yaw_rate_target, float limit) {
    // Only an exact 0 selects the default here. A tiny limit such as 1e-8 is kept and pins the
    // target close to zero, whereas limit_or would have replaced it.
    limit = limit == 0.0f ? 0.6f : std::fabs(limit);
    Cascade &c = g_cascade;
    c.yaw_rate_target = constrain_f(yaw_rate_target, -limit, limit);
    motor_set_yaw(pid_update(P(PID_RY), c.yaw_rate_target - ctl_inputs()->gyro.z, dt));
}

void att_angle_rp_step(float dt, float roll_target, float pitch_target, float rate_limit) {
    Cascade &c = g_cascade;
    // The clamped value is what gets stored, so att_get_angle_targets reports the angle really
    // used and not the one asked for.
    c.roll_target = constrain_f(roll_target, -ANGLE_MAX, ANGLE_MAX);
    c.pitch_target = constrain_f(pitch_target, -ANGLE_MAX, ANGLE_MAX);
    const ctl_inputs_t *in = ctl_inputs();
    const float rr = pid_update(P(PID_ANGLE_ROLL), c.roll_target - in->roll, dt);
    const float rp = pid_update(P(PID_ANGLE_PITCH), c.pitch_target - in->pitch, dt);
    att_rate_rp_step(dt, rr, rp, rate_limit);
}

void att_yaw_angle_step(float dt, float yaw_target, float rate_limit) {
    Cascade &c = g_cascade;
    c.yaw_target = wrap_180(yaw_target);
    // The difference needs its own wrap although both angles are in range. With a target of 170
    // and a yaw of -170 it is 340, which wraps to -20 and turns the short way.
    const float err = wrap_180(c.yaw_target - ctl_inputs()->yaw);
    att_yaw_rate_step(dt, pid_update(P(PID_ANGLE_YAW), err, dt), rate_limit);
}

void att_rc_rp_step(float dt, const StickCommand *cmd) {
    const bool moved = cmd->roll != 0.0f || cmd->pitch != 0.0f;
    // A stick value of 1 asks for 20 degrees. Centred sticks pass a rate limit of 0, which
    // att_rate_rp_step turns into 0.2, so levelling out is gentler than a commanded tilt.
    att_angle_rp_step(dt, cmd->roll * 20.0f, cmd->pitch * 20.0f, moved ? 1.5f : 0.0f);
}

void att_rc_yaw_step(float dt, const StickCommand *cmd) {
    if (cmd->yaw != 0.0f) {
        att_yaw_rate_step(dt, cmd->yaw, 2.0f);
        // The target trails the measured yaw while the stick is deflected, so releasing it holds
        // the heading reached by then instead of swinging back to an old one.
        g_cascade.yaw_target = wrap_180(ctl_inputs()->yaw);
    } else {
        att_yaw_angle_step(dt, g_cascade.yaw_target, 0.6f);
    }
}

void att_rc_step(float dt, const StickCommand *cmd) {
    att_rc_yaw_step(dt, cmd);
    att_rc_rp_step(dt, cmd);
}

// Only stores the values. att_angle_rp_step takes its targets as arguments and overwrites these on
// its next call.
void att_set_angle_targets(float roll, float pitch) {
    g_cascade.roll_target = constrain_f(roll, -ANGLE_MAX, ANGLE_MAX);
    g_cascade.pitch_target = constrain_f(pitch, -ANGLE_MAX, ANGLE_MAX);
}

void att_set_yaw_target(float yaw) {
    // Takes effect through att_rc_yaw_step, which steers to this stored target while the yaw stick
    // is centred.
    g_cascade.yaw_target = wrap_180(yaw);
}

void att_get_angle_targets(float *roll, float *pitch, float *yaw) {
    *roll = g_cascade.roll_target;
    *pitch = g_cascade.pitch_target;
    *yaw = g_cascade.yaw_target;
}

void att_get_rate_targets(float *roll, float *pitch, float *yaw) {
    *roll = g_cascade.roll_rate_target;
    *pitch = g_cascade.pitch_rate_target;
    *yaw = g_cascade.yaw_rate_target;
}

// ---- horizontal ----

void vel_xy_step(float dt, float vx, float vy, float speed_limit, float rate_limit) {
    speed_limit = limit_or(speed_limit, 1.0f);
    const float len = std::sqrt(vx * vx + vy * vy);
    // Both parts shrink by the same factor, so the direction is kept: (3, 4) with a limit of 1
    // becomes (0.6, 0.8). Clamping each axis alone would bend the path.
    if (len > speed_limit) {
        vx = vx * speed_limit / len;
        vy = vy * speed_limit / len;
    }
    Cascade &c = g_cascade;
    c.vx_target = vx;
    c.vy_target = vy;
    const ctl_inputs_t *in = ctl_inputs();
    const float ay = pid_update(P(PID_VY), vy - in->vel_body_y, dt);
    const float ax = pid_update(P(PID_VX), vx - in->vel_body_x, dt);
    // The controller outputs are taken as radians and converted to degrees. The y output drives
    // roll and the x output drives pitch with its sign reversed, so an x output of 0.1 asks for a
    // pitch of about -5.7 degrees.
    att_angle_rp_step(dt, static_cast<float>(ay * RAD_TO_DEG), static_cast<float>(-ax * RAD_TO_DEG),
                      rate_limit);
}

void pos_xy_step(float dt, CtlSource source, float speed_limit, float rate_limit) {
    // The source indexes the target and measurement arrays, so anything outside the three real
    // sources is dropped before it is used.
    if (source < CTL_SRC_ABS || source > CTL_SRC_REL) return;
    float wx, wy;
    position_to_world(source, dt, &wx, &wy);
    world_to_body_step(dt, wx, wy, speed_limit, rate_limit);
}

// Holds position with the first valid source in the order ABS, LOC, REL. With recapture set, a
// source that has just become valid and those ranked below the active one take the current
// position as target. If ABS drops out, LOC therefore starts from a target captured on the last
// call and the aircraft does not jump.
void pos_hold_step(float dt, float speed_limit, float rate_limit, int recapture, int apply) {
    Cascade &c = g_cascade;
    const ctl_inputs_t *in = ctl_inputs();
    CtlSource use = CTL_SRC_NONE;
    for (CtlSource s : {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL}) {
        if (in->pos_valid[s]) {
            use = s;
            break;
        }
    }
    if (recapture) {
        for (int s = CTL_SRC_ABS; s <= CTL_SRC_REL; s++) {
            const bool fresh = in->pos_valid[s] && !c.pos_prev_valid[s];
            const bool lower = use != CTL_SRC_NONE && s > use;  // fall-backs follow
            if (fresh || lower) pos_capture(static_cast<CtlSource>(s));
        }
    }
    // Updated even when recapture is 0, so a source that became valid during such a call no longer
    // counts as fresh later.
    for (int s = 0; s < CTL_SRC_COUNT; s++) c.pos_prev_valid[s] = in->pos_valid[s];
    c.pos_source = use;
    if (use == CTL_SRC_NONE) {
        // With no valid source there is nothing to hold against, so the craft is only levelled and
        // may drift.
        if (apply) att_angle_rp_step(dt, 0.0f, 0.0f, rate_limit);
        return;
    }
    float wx, wy;
    // The position controllers run even when apply is 0; only their result is dropped, which keeps
    // their state moving for when control is applied again.
    position_to_world(use, dt, &wx, &wy);
    if (apply) world_to_body_step(dt, wx, wy, speed_limit, rate_limit);
}

void vel_get_xy_targets(float *vx, float *vy) {
    *vx = g_cascade.vx_target;
    *vy = g_cascade.vy_target;
}

void pos_set_target(CtlSource s, float x, float y) {
    if (s < CTL_SRC_ABS || s > CTL_SRC_REL) return;
    g_cascade.pos_tx[s] = x;
    g_cascade.pos_ty[s] = y;
}

void pos_get_target(CtlSource s, float *x, float *y) {
    const bool ok = s >= CTL_SRC_ABS && s <= CTL_SRC_REL;
    *x = ok ? g_cascade.pos_tx[s] : 0.0f;
    *y = ok ? g_cascade.pos_ty[s] : 0.0f;
}

void pos_capture(CtlSource s) {
    const ctl_inputs_t *in = ctl_inputs();
    pos_set_target(s, in->pos_x[s], in->pos_y[s]);
}

void pos_capture_all() {
    for (CtlSource s : {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL}) pos_capture(s);
}

CtlSource pos_hold_source() {
    return g_cascade.pos_source;
}

// ---- vertical ----

void vel_z_step(float dt, float vz_target, float limit) {
    limit = limit_or(limit, 1.3f);
    // Above the ceiling a climb is turned into holding vertical speed at zero, while descending
    // stays possible. Thrust is set only here, so the rule covers each height and throttle path in
    // this code.
    if (above_ground() > CEILING && vz_target > 0.0f) vz_target = 0.0f;
    vz_target = constrain_f(vz_target, -limit, limit);
    g_cascade.vz_target = vz_target;
    motor_set_thrust(pid_update(P(PID_VZ), vz_target - ctl_inputs()->vz, dt));
}

void alt_step(float dt, CtlSource source, float limit) {
    if (source < CTL_SRC_ABS || source > CTL_SRC_REL) return;
    const float err = g_cascade.alt_target[source] - ctl_inputs()->alt[source];
    vel_z_step(dt, pid_update(P(PID_PZ), err, dt), limit);
}

// Ranks the sources the other way round from pos_hold_step: REL first, then LOC, then ABS. The
// targets of lower-ranked sources follow the current height under recapture, so falling back to
// one begins with almost no error.
void alt_hold_step(float dt, float limit, int recapture) {
    Cascade &c = g_cascade;
    const ctl_inputs_t *in = ctl_inputs();
    CtlSource use = CTL_SRC_NONE;
    for (CtlSource s : {CTL_SRC_REL, CTL_SRC_LOC, CTL_SRC_ABS}) {
        if (in->alt_valid[s]) {
            use = s;
            break;
        }
    }
    if (recapture) {
        for (int s = CTL_SRC_ABS; s <= CTL_SRC_REL; s++) {
            const bool fresh = in->alt_valid[s] && !c.alt_prev_valid[s];
            const bool lower = use != CTL_SRC_NONE && s < use;  // lower priority: smaller number
            if (fresh || lower) alt_capture(static_cast<CtlSource>(s));
        }
    }
    for (int s = 0; s < CTL_SRC_COUNT; s++) c.alt_prev_valid[s] = in->alt_valid[s];
    c.alt_source = use;
    // Without any valid height the best available is to hold vertical speed at zero, which lets
    // height drift slowly.
    if (use == CTL_SRC_NONE)
        vel_z_step(dt, 0.0f, limit);
    else
        alt_step(dt, use, limit);
}

// Deflected throttle commands a vertical speed. After release the craft is first braked to a near
// standstill, and only then is the height captured and held, so it does not return to the point
// where the stick was let go.
void alt_rc_step(float dt, const StickCommand *cmd) {
    Cascade &c = g_cascade;
    const float thr = cmd->throttle;
    // Pushing up above the ceiling is handled like a centred stick and falls through to the
    // braking or holding branch.
    const bool blocked = above_ground() > CEILING && thr > 0.0f;
    if (thr != 0.0f && !blocked) {
        c.alt_rc_hold = 0;
        c.alt_rc_settle = 0.0f;
        vel_z_step(dt, thr * 1.3f, 1.3f);
        return;
    }
    // Height corrections may run at up to 1.3 while roll or pitch is commanded, but only at 0.1
    // while hovering.
    const float limit = (cmd->roll != 0.0f || cmd->pitch != 0.0f) ? 1.3f : 0.1f;
    if (c.alt_rc_hold) {
        alt_hold_step(dt, limit, 1);
        return;
    }
    // The speed must stay low without a break, because one faster reading restarts the count. At a
    // dt of 0.002 the wait is about 500 calls.
    if (std::fabs(ctl_inputs()->vz) <= SETTLE_SPEED)
        c.alt_rc_settle += dt;
    else
        c.alt_rc_settle = 0.0f;
    if (c.alt_rc_settle >= SETTLE_S) {
        alt_capture_all();
        c.alt_rc_hold = 1;
    }
    // Also runs in the call that has just captured the heights; holding starts with the next one.
    vel_z_step(dt, 0.0f, limit);
}

float vel_get_z_target() {
    return g_cascade.vz_target;
}

void alt_set_target(CtlSource s, float height) {
    // Only the ABS target is offset by ground_ref. With ground_ref at 100, a height of 25 is
    // limited to 20 and stored as 120.
    if (s == CTL_SRC_ABS)
        g_cascade.alt_target[s] = ctl_inputs()->ground_ref + constrain_f(height, 0.0f, CEILING);
    else if (s == CTL_SRC_LOC || s == CTL_SRC_REL)
        g_cascade.alt_target[s] = alt_clamp_local(height);
}

void alt_set_height(float height) {
    // The limits differ by source, so a height of 15 is kept for ABS but becomes 10 for LOC and
    // REL.
    for (CtlSource s : {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL}) alt_set_target(s, height);
}

float alt_get_target(CtlSource s) {
    return s >= CTL_SRC_ABS && s <= CTL_SRC_REL ? g_cascade.alt_target[s] : 0.0f;
}

void alt_capture(CtlSource s) {
    const ctl_inputs_t *in = ctl_inputs();
    // ABS is bounded only from above: captured 23 over the ground, the target is 20 and the craft
    // comes down to it. The other sources are limited at both ends.
    if (s == CTL_SRC_ABS)
        g_cascade.alt_target[s] = std::fmin(in->alt[s], in->ground_ref + CEILING);
    else if (s == CTL_SRC_LOC || s == CTL_SRC_REL)
        g_cascade.alt_target[s] = alt_clamp_local(in->alt[s]);
}

void alt_capture_all() {
    for (CtlSource s : {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL}) alt_capture(s);
}

CtlSource alt_hold_source() {
    return g_cascade.alt_source;
}

int alt_rc_holding() {
    return g_cascade.alt_rc_hold;
}

// ---- learned horizontal integrators ----

void vel_learned_update() {
    Cascade &c = g_cascade;
    // Each call moves the average by a thousandth of the gap, so about 1000 calls close 63 percent
    // of a lasting difference.
    c.learned_x = 0.999f * c.learned_x + 0.001f * P(PID_VX)->integrator;
    c.learned_y = 0.999f * c.learned_y + 0.001f * P(PID_VY)->integrator;
}

void vel_learned_get(float *x, float *y) {
    *x = g_cascade.learned_x;
    *y = g_cascade.learned_y;
}

void vel_learned_set(float x, float y) {
    g_cascade.learned_x = x;
    g_cascade.learned_y = y;
}

void vel_learned_apply() {
    // Replaces the integrators in one go, so the velocity output can step; vel_learned_blend gets
    // there gradually.
    P(PID_VX)->integrator = g_cascade.learned_x;
    P(PID_VY)->integrator = g_cascade.learned_y;
}

void vel_learned_blend() {
    Pid *vx = P(PID_VX), *vy = P(PID_VY);
    // Moves 2 percent of the way per call: an integrator of 0.10 with a learned value of 0.20
    // becomes 0.102.
    vx->integrator = 0.98f * vx->integrator + 0.02f * g_cascade.learned_x;
    vy->integrator = 0.98f * vy->integrator + 0.02f * g_cascade.learned_y;
}

// ---- presets ----

void att_gains_default() {
    angle_baseline(false);
}

void att_gains_reset() {
    for (CtlPid r : {PID_RR, PID_RP, PID_RY}) pid_reset(P(r));
    angle_baseline(false);
}

void att_gains_no_limits() {
    // Does not lift any limit. It restores the gains and leaves the integrator limits and
    // derivative filters as they are.
    angle_baseline(true);
}

void att_gains_takeoff() {
    // Presets change only the values they name. This one raises Ki from the baseline 0.1 and keeps
    // the rest, so att_gains_default is needed to return.
    pid_set_ki(P(PID_RR), 0.3f);
    pid_set_ki(P(PID_RP), 0.3f);
}

void att_gains_flip() {
    // Ki is 0 on all three rate axes, so the large rate errors of a flip do not feed the integral
    // term.
    set_row(PID_RR, 0.15f, 0.0f, 0.004f);
    set_row(PID_RP, 0.15f, 0.0f, 0.004f);
    set_row(PID_RY, 0.4f, 0.0f, 0.005f);
}

void pos_gains_default() {
    horizontal_baseline();
}

void alt_gains_default() {
    vertical_baseline(-1.0f);
}

// Covers only the position, height and velocity controllers; the attitude controllers, stored
// targets and learned values keep their state.
void ctl_full_reset() {
    horizontal_baseline();
    vertical_baseline(0.4f);
    for (CtlPid p : {PID_PX, PID_PY, PID_PZ, PID_VX, PID_VY, PID_VZ}) pid_reset(P(p));
}

void pos_gains_takeoff() {
    for (CtlPid p : {PID_PX, PID_PY}) pid_set_kp(P(p), 0.5f);
    for (CtlPid v : {PID_VX, PID_VY}) {
        pid_set_kp(P(v), 0.2f);
        pid_set_ki(P(v), 0.01f);
        // A fifth of the baseline step of 1e-4, so the integrators build up more slowly.
        pid_set_i_step_max(P(v), 2e-5f);
    }
}

void pos_gains_landed() {
    for (CtlPid p : {PID_PX, PID_PY}) {
        pid_set_kp(P(p), 0.2f);
        pid_set_i_step_max(P(p), 0.001f);
        // The integrator range is one-sided, from 0 to 0.01. horizontal_baseline sets it back to
        // zero.
        pid_set_i_limits(P(p), 0.01f, 0.0f);
    }
    for (CtlPid v : {PID_VX, PID_VY}) {
        pid_set_kp(P(v), 0.5f);
        pid_set_ki(P(v), 0.2f);
    }
}

void alt_gains_land() {
    pid_set_ki(P(PID_VZ), 0.8f);
}

void alt_gains_flip() {
    pid_set_kp(P(PID_VZ), 0.39f);
    pid_set_ki(P(PID_VZ), 0.004f);
}

void pos_gains_flip() {
    for (CtlPid v : {PID_VX, PID_VY}) {
        pid_set_kp(P(v), 0.6f);
        pid_set_ki(P(v), 0.01f);
    }
}

void pos_gains_circle() {
    for (CtlPid v : {PID_VX, PID_VY}) set_row(v, 1.8f, 0.1f, 0.0f);
}

void pos_gains_hold_small() {
    for (CtlPid v : {PID_VX, PID_VY}) {
        Pid *p = P(v);
        pid_set_kp(p, 0.13f);
        pid_set_kd(p, 0.0f);
        // The choice depends on the error now held in the controller, so this must be called
        // repeatedly to follow it. An error of 0.2 gives a Ki of 0.08, one of 0.5 gives 0.
        pid_set_ki(p, std::fabs(p->error) < 0.3f ? 0.08f : 0.0f);
    }
}

void pos_gains_goto(int axis, int variant) {
    // Axis 0 selects x and any other value y. Only that pair is changed, so tuning both axes takes
    // two calls.
    Pid *pos = P(axis ? PID_PY : PID_PX);
    Pid *vel = P(axis ? PID_VY : PID_VX);
    if (variant == 0) {
        pid_set_kp(pos, 1.2f);
        pid_set_ki(pos, 0.05f);
        pid_set_gains(vel, 0.5f, 0.1f, 0.0f);
    } else {
        pid_set_kp(pos, 0.6f);
        pid_set_ki(pos, 0.05f);
        pid_set_gains(vel, 0.6f, 0.05f, 0.0f);
    }
}

void pos_gains_mission() {
    for (CtlPid p : {PID_PX, PID_PY}) pid_set_kp(P(p), 1.1f);
    for (CtlPid v : {PID_VX, PID_VY}) {
        pid_set_kp(P(v), 0.22f);
        pid_set_ki(P(v), 0.1f);
    }
}

// Variant 0 sets whole rows. The other variant leaves the Kd of the height controller alone, and
// both add an integral part that the baseline lacks there.
void alt_gains_mission(int variant) {
    if (variant == 0) {
        set_row(PID_PZ, 2.0f, 0.5f, 0.0f);
        set_row(PID_VZ, 0.4f, 0.1f, 0.02f);
    } else {
        pid_set_kp(P(PID_PZ), 1.5f);
        pid_set_ki(P(PID_PZ), 1.0f);
        set_row(PID_VZ, 1.0f, 0.8f, 0.05f);
    }
}

void pos_gains_track_lines(int speed_set) {
    for (CtlPid v : {PID_VX, PID_VY}) {
        // Only Kp depends on speed_set; a nonzero value selects the softer 0.25.
        pid_set_kp(P(v), speed_set ? 0.25f : 0.4f);
        pid_set_ki(P(v), 0.15f);
    }
}

void pos_gains_vision(int axis, int variant) {
    Pid *pos = P(axis ? PID_PY : PID_PX);
    Pid *vel = P(axis ? PID_VY : PID_VX);
    // The baseline step limit of the position integrator is 0, so this and the limits below are
    // opened together with Ki. pos_gains_default closes them again.
    pid_set_i_step_max(pos, 0.001f);
    if (variant == 0) {
        pid_set_kp(pos, 0.35f);
        pid_set_ki(pos, 0.03f);
        pid_set_i_limits(pos, 0.02f, 0.0f);
        pid_set_gains(vel, 0.3f, 0.1f, 0.01f);
    } else {
        pid_set_kp(pos, 0.2f);
        pid_set_ki(pos, 0.01f);
        pid_set_i_limits(pos, 0.01f, 0.0f);
        pid_set_gains(vel, 0.5f, 0.2f, 0.0f);
    }
}
