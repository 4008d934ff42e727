/*
 * Runs the inertial navigation once per cycle and publishes its result as a snapshot with z-up
 * signs. nav_update gathers the sensor readings into one input; nav_step feeds it to the
 * estimator, rebuilds the snapshot and from that tracks home, ground reference and height. Other
 * modules read the state through the accessors or through the links that nav_init installs.
 * nav_reset belongs before nav_init, because it clears the armed state that nav_init takes over.
 */
#include "control/nav.h"

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "input/links.h"
#include "input/rf.h"
#include "sensing/att.h"
#include "sensing/baro.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/imu.h"
#include "sensing/links.h"
#include "sensing/loc.h"

namespace {

constexpr float HEIGHT_MAX = 99999.9f;
constexpr float HOVER_SPEED = 0.06f;
constexpr float TRIM_LIMIT = 10.0f;
constexpr float DEBUG_PERIOD = 0.02f;

struct nav_state {
    NavSnapshot snap;
    NavSnapshot home;
    uint8_t home_valid;
    uint8_t was_armed;
    float ground_ref;
    float height;
    uint8_t range_has;
    float range;
    float roll, pitch;  // attitude of the last cycle
    float trim_roll, trim_pitch;
    void (*learner)();
    float debug_timer;
    // The valid flags come first, then the drive flags.
    uint8_t debug_flags[2 * NAV_FLAG_COUNT];  // as last printed
    // Rate of the range: from the previous accepted height.
    uint8_t have_h;
    float last_h, h_age;
};

nav_state g_nav;

// The record's z axis points down, so altitudes, vertical speed and earth acceleration change sign
// here; the biases and the raw body acceleration keep the record's signs.
void build_snapshot(const inav_record_t *r, float yaw) {
    float *v = g_nav.snap.v;
    v[NAV_POS_ABS_X] = r->pos_abs.x;
    v[NAV_POS_ABS_Y] = r->pos_abs.y;
    v[NAV_ALT_ABS] = -r->pos_abs.z;
    v[NAV_POS_LOC_X] = r->pos_loc.x;
    v[NAV_POS_LOC_Y] = r->pos_loc.y;
    v[NAV_ALT_LOC] = -r->pos_loc.z;
    v[NAV_POS_REL_X] = r->pos_rel.x;
    v[NAV_POS_REL_Y] = r->pos_rel.y;
    v[NAV_ALT_REL] = -r->pos_rel.z;
    v[NAV_VEL_X] = r->vel.x;
    v[NAV_VEL_Y] = r->vel.y;
    v[NAV_VEL_Z] = -r->vel.z;
    v[NAV_ACC_X] = r->acc_earth.x;
    v[NAV_ACC_Y] = r->acc_earth.y;
    v[NAV_ACC_Z] = -r->acc_earth.z;
    const float psi = deg_to_rad(yaw);
    const float s = std::sin(psi), c = std::cos(psi);
    // Rotates the earth velocity into the heading frame: at yaw 90 (s 1, c 0) a vel.y of 2 gives
    // forward 2 and right 0.
    v[NAV_VEL_FWD] = r->vel.y * s + r->vel.x * c;
    v[NAV_VEL_RIGHT] = r->vel.y * c - r->vel.x * s;
    v[NAV_VEL_Z2] = -r->vel.z;
    v[NAV_BIAS_X] = r->acc_bias.x;
    v[NAV_BIAS_Y] = r->acc_bias.y;
    v[NAV_BIAS_Z] = r->acc_bias.z;
    const vec3_t &a = r->acc_body_raw;
    v[NAV_ACC_RAW_X] = a.x;
    v[NAV_ACC_RAW_Y] = a.y;
    v[NAV_ACC_RAW_Z] = a.z;
    v[NAV_ACC_RAW_NORM] = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
    // The copy is by position, so the NAV_FLAG numbering must match the order of the record's
    // valid array.
    std::memcpy(g_nav.snap.flags, r->valid, sizeof g_nav.snap.flags);
}

// Acts only on a change of the armed state. Home is a copy of the snapshot, so build_snapshot has
// to run first in the cycle.
void armed_edge(uint8_t armed) {
    if (armed && !g_nav.was_armed) {
        g_nav.home = g_nav.snap;
        g_nav.home_valid = 1;
        console_infof(MOD_NAV, "arm pos(%3.3f,%3.3f,%3.3f)\r\n", g_nav.home.v[NAV_POS_ABS_X],
                      g_nav.home.v[NAV_POS_ABS_Y], g_nav.home.v[NAV_ALT_ABS]);
    } else if (!armed && g_nav.was_armed) {
        // Only the flag is cleared; the old home values stay and nav_home still copies them out.
        g_nav.home_valid = 0;
    }
    g_nav.was_armed = armed;
}

// While the relative altitude is valid the ground reference follows it: absolute 52.3 and relative
// 1.3 give ground 51.0. If it then drops out, the reference is frozen and absolute 55.0 gives
// height 4.0. Disarmed cycles set the height to 0 and leave the reference alone.
void ground_and_height(uint8_t armed) {
    const float *v = g_nav.snap.v;
    if (!armed) {
        g_nav.height = 0.0f;
        return;
    }
    if (g_nav.snap.flags[NAV_FLAG_ALT_REL]) g_nav.ground_ref = v[NAV_ALT_ABS] - v[NAV_ALT_REL];
    g_nav.height = v[NAV_ALT_ABS] - g_nav.ground_ref;
}

// Every 0.02 s, and in the cycle in which a valid or drive flag changes.
void debug_line(float dt) {
    if (!console_debug_enabled(MOD_NAV)) return;
    const float *v = g_nav.snap.v;
    const uint8_t *f = g_nav.snap.flags;
    const uint8_t *d = inav_record()->drive;
    uint8_t flags[2 * NAV_FLAG_COUNT];
    std::memcpy(flags, f, NAV_FLAG_COUNT);
    std::memcpy(flags + NAV_FLAG_COUNT, d, NAV_FLAG_COUNT);
    const bool changed = std::memcmp(flags, g_nav.debug_flags, sizeof flags) != 0;
    std::memcpy(g_nav.debug_flags, flags, sizeof flags);
    g_nav.debug_timer += dt;
    // The small margin lets a sum of float steps that ends just short of 0.02 count as a full
    // period. A line printed early for a flag change does not restart the timer.
    if (g_nav.debug_timer >= DEBUG_PERIOD - 1e-4f)
        g_nav.debug_timer = 0.0f;
    else if (!changed)
        return;
    console_debugf(MOD_NAV,
                   "alt:%.4f,%.4f,%.4f vel:%.4f,%.4f,%.4f rel:%.4f,%.4f "
                   "valid:%d%d%d%d%d%d drive:%d%d%d%d%d%d\r\n",
                   v[NAV_ALT_ABS], v[NAV_ALT_LOC], v[NAV_ALT_REL], v[NAV_VEL_X], v[NAV_VEL_Y],
                   v[NAV_VEL_Z], v[NAV_POS_REL_X], v[NAV_POS_REL_Y], f[0], f[1], f[2], f[3], f[4],
                   f[5], d[0], d[1], d[2], d[3], d[4], d[5]);
}

// Change of the height between accepted samples over the time between them.
// A rejected sample (out of range, tilted, a silenced sonar's 0) is no
// reading, so it never makes a jump of the rate; the first sample has none.
float range_rate(float dt, bool fresh, float h) {
    // Time also runs over rejected samples: 1.00 m, two rejected cycles, then 1.06 m at dt 0.01 is
    // 0.06 m over 0.03 s, so 2 m/s.
    g_nav.h_age += dt;
    if (!fresh) return 0.0f;
    const float rate = g_nav.have_h && g_nav.h_age > 0.0f ? (h - g_nav.last_h) / g_nav.h_age : 0.0f;
    g_nav.have_h = 1;
    g_nav.last_h = h;
    g_nav.h_age = 0.0f;
    return rate;
}

void gather(float dt, nav_input_t *in) {
    std::memset(in, 0, sizeof *in);
    inav_input_t &i = in->inav;
    i.dt = dt;
    i.armed = sensing_links()->armed() ? 1 : 0;
    att_get_record(&i.att);
    i.imu_status = static_cast<uint8_t>(imu_status());
    i.baro_unusable = static_cast<uint8_t>(baro_unusable());
    i.baro_new = static_cast<uint8_t>(baro_new_sample());
    i.baro_altf = baro_altf();
    i.baro_velf = baro_velf();
    // The range finder's flag holds for the cycle of an accepted sample.
    i.range_stale = static_cast<uint8_t>(rf_lost());
    i.range_new = rf_valid();
    i.range_h = rf_range();
    i.range_vh = range_rate(dt, i.range_new, i.range_h);
    in->range_has = !rf_lost();
    in->range = rf_range();
    i.loc_stale = static_cast<uint8_t>(loc_stale());
    i.loc_new = static_cast<uint8_t>(loc_new_sample());
    i.loc_z_valid = static_cast<uint8_t>(loc_z_valid());
    i.loc_pos_usable = static_cast<uint8_t>(loc_pos_usable());
    i.loc_precise = static_cast<uint8_t>(loc_precise());
    i.loc_vz_var = loc_vz_variance();
    loc_position(&i.loc_x, &i.loc_y);
    i.loc_z = loc_height();
    loc_velocity(&i.loc_vx, &i.loc_vy);
    i.loc_vz = loc_vz();
    i.flow_stale = static_cast<uint8_t>(flow_stale());
    i.flow_new = static_cast<uint8_t>(flow_new_sample());
    flow_position(&i.flow_px, &i.flow_py);
    flow_velocity(&i.flow_vx, &i.flow_vy);
    in->yaw = i.att.yaw;
}

void speed_link(float *fwd, float *right) {
    *fwd = g_nav.snap.v[NAV_VEL_FWD];
    *right = g_nav.snap.v[NAV_VEL_RIGHT];
}

float battery_link() {
    return batt_vol();
}

// The remote's motion reply: velocity, the local position when local
// positioning has one (else the relative position), the height.
void motion_link(radio_motion_reply_t *m) {
    const float *v = g_nav.snap.v;
    m->vel[0] = v[NAV_VEL_X];
    m->vel[1] = v[NAV_VEL_Y];
    m->vel[2] = v[NAV_VEL_Z];
    const bool loc = g_nav.snap.flags[NAV_FLAG_POS_LOC];
    m->local[0] = loc ? v[NAV_POS_LOC_X] : v[NAV_POS_REL_X];
    m->local[1] = loc ? v[NAV_POS_LOC_Y] : v[NAV_POS_REL_Y];
    m->height = nav_height();
}

void (*g_prev_acc_calibrated)() = nullptr;

// A new level calibration: the barometric solution starts over at rest.
void acc_calibrated_link() {
    inav_invalidate_alt_abs();
    if (g_prev_acc_calibrated) g_prev_acc_calibrated();
}

void install_links() {
    // The current table is copied and written back with a few entries changed, so links installed
    // by other modules survive.
    sensing_links_t s = *sensing_links();
    s.nav_speed = speed_link;
    s.nav_height = nav_height;
    // Without this test a second nav_init would store the hook as its own predecessor, and
    // acc_calibrated_link would call itself without end.
    if (s.acc_calibrated != acc_calibrated_link) {
        g_prev_acc_calibrated = s.acc_calibrated;
        s.acc_calibrated = acc_calibrated_link;
    }
    sensing_set_links(&s);
    input_links_t i = *input_links();
    i.battery_level = battery_link;
    i.motion = motion_link;
    input_set_links(&i);
}

}  // namespace

int nav_reset() {
    // The learner is installed from outside, so it is carried over the memset; home, trims and
    // ground reference go to zero.
    void (*learner)() = g_nav.learner;
    std::memset(&g_nav, 0, sizeof g_nav);
    g_nav.learner = learner;
    return 1;
}

int nav_init() {
    console_infof(MOD_NAV, "init\r\n");
    // Taking over the current state keeps a start while armed from looking like an arming edge, so
    // no new home is recorded until the next arming.
    g_nav.was_armed = sensing_links()->armed() ? 1 : 0;
    // The sensing and input modules read the speed, the height, the battery
    // level and the motion through their links.
    install_links();
    return inav_init();
}

// The order matters: the estimator runs first, the snapshot is built from its record, and the
// arming edge and the height then work on that snapshot. gather is not involved, so a prepared
// input can drive this step.
void nav_step(const nav_input_t *in) {
    inav_step(&in->inav);
    const inav_record_t *r = inav_record();
    build_snapshot(r, in->yaw);
    g_nav.range_has = in->range_has;
    g_nav.range = in->range;
    g_nav.roll = in->inav.att.roll;
    g_nav.pitch = in->inav.att.pitch;
    armed_edge(in->inav.armed);
    ground_and_height(in->inav.armed);
    debug_line(in->inav.dt);
}

void nav_update(float dt) {
    nav_input_t in;
    gather(dt, &in);
    nav_step(&in);
    // Reported after the step, so gather can pick it up in the next cycle at the earliest.
    if (inav_record()->baro_fuse_error) baro_mark_failed();
}

void nav_snapshot(NavSnapshot *dst) {
    *dst = g_nav.snap;
}

int nav_home(NavSnapshot *dst) {
    if (dst) *dst = g_nav.home;
    return g_nav.home_valid;
}

int nav_home_valid() {
    return g_nav.home_valid;
}

float nav_value(int index) {
    if (index < 0 || index >= NAV_VALUE_COUNT) return NAN;
    return g_nav.snap.v[index];
}

int nav_flag(int flag) {
    if (flag < 0 || flag >= NAV_FLAG_COUNT) return 0;
    return g_nav.snap.flags[flag];
}

int nav_drive(int flag) {
    if (flag < 0 || flag >= INAV_SOURCE_COUNT) return 0;
    return inav_record()->drive[flag];
}

float nav_alt_abs() {
    return g_nav.snap.v[NAV_ALT_ABS];
}
float nav_alt_loc() {
    return g_nav.snap.v[NAV_ALT_LOC];
}
float nav_alt_rel() {
    return g_nav.snap.v[NAV_ALT_REL];
}
float nav_vel_x() {
    return g_nav.snap.v[NAV_VEL_X];
}
float nav_vel_y() {
    return g_nav.snap.v[NAV_VEL_Y];
}
float nav_vel_z() {
    return g_nav.snap.v[NAV_VEL_Z];
}
float nav_vel_fwd() {
    return g_nav.snap.v[NAV_VEL_FWD];
}
float nav_vel_right() {
    return g_nav.snap.v[NAV_VEL_RIGHT];
}
float nav_pos_rel_x() {
    return g_nav.snap.v[NAV_POS_REL_X];
}
float nav_pos_rel_y() {
    return g_nav.snap.v[NAV_POS_REL_Y];
}
float nav_pos_loc_x() {
    return g_nav.snap.v[NAV_POS_LOC_X];
}
float nav_pos_loc_y() {
    return g_nav.snap.v[NAV_POS_LOC_Y];
}

float nav_ground_ref() {
    return g_nav.ground_ref;
}
// The value holds until an armed cycle with a valid relative altitude computes a new one; the
// stored height uses it from the next step on.
void nav_set_ground_ref(float v) {
    g_nav.ground_ref = v;
}

// Falls through from relative to local altitude, then the range finder, then the absolute altitude
// above the ground reference. The first three are returned unclamped.
float nav_height() {
    const NavSnapshot &s = g_nav.snap;
    if (s.flags[NAV_FLAG_ALT_REL]) return s.v[NAV_ALT_REL];
    if (s.flags[NAV_FLAG_ALT_LOC]) return s.v[NAV_ALT_LOC];
    if (g_nav.range_has) return g_nav.range;
    // An unknown height reads as the largest one, not as ground level. The test comes before the
    // clamp, which would turn a NaN into the middle of the range.
    if (std::isnan(g_nav.height)) return HEIGHT_MAX;
    return constrain_f(g_nav.height, 0.0f, HEIGHT_MAX);
}

int nav_any_pos_valid() {
    const uint8_t *f = g_nav.snap.flags;
    return f[NAV_FLAG_POS_REL] || f[NAV_FLAG_POS_LOC] || f[NAV_FLAG_POS_ABS];
}

int nav_any_alt_valid() {
    const uint8_t *f = g_nav.snap.flags;
    return f[NAV_FLAG_ALT_REL] || f[NAV_FLAG_ALT_LOC] || f[NAV_FLAG_ALT_ABS];
}

void nav_learn_hover() {
    const float fwd = g_nav.snap.v[NAV_VEL_FWD], right = g_nav.snap.v[NAV_VEL_RIGHT];
    // The negated comparison also returns on a NaN speed, so neither the learner nor the trims see
    // that cycle.
    if (!(std::sqrt(fwd * fwd + right * right) < HOVER_SPEED)) return;
    if (g_nav.learner) g_nav.learner();
    // A slow low-pass filter, one step per call: from 0 with a steady roll of 2 degrees the trim
    // is 0.002 after the first call and about 1.26 after 1000.
    const float r = 0.999f * g_nav.trim_roll + 0.001f * g_nav.roll;
    const float p = 0.999f * g_nav.trim_pitch + 0.001f * g_nav.pitch;
    // A NaN would stay in the filter for good, so it restarts the trim at 0.
    g_nav.trim_roll = std::isnan(r) ? 0.0f : constrain_f(r, -TRIM_LIMIT, TRIM_LIMIT);
    g_nav.trim_pitch = std::isnan(p) ? 0.0f : constrain_f(p, -TRIM_LIMIT, TRIM_LIMIT);
}

// Null is allowed; nav_learn_hover then adjusts only the trims.
void nav_set_hover_learner(void (*learner)()) {
    g_nav.learner = learner;
}

float nav_trim_roll() {
    return g_nav.trim_roll;
}
float nav_trim_pitch() {
    return g_nav.trim_pitch;
}
