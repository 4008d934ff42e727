// Navigation filter: one inertial filter, z down, that integrates the
// earth-frame acceleration every cycle and is corrected by independent
// sources. Each source keeps its own position solution and exactly one
// source at a time corrects the shared velocity and accelerometer bias:
//
//   alt_abs  barometer, height above the take-off point
//   alt_loc  local positioning, height above its reference
//   alt_rel  range finder, height above whatever is below
//   pos_loc  local positioning, horizontal
//   pos_rel  optical flow, horizontal
//
// The filter is a pure step on an input record: the navigation module
// gathers the sources into an inav_input_t once per cycle and calls
// inav_step. Nothing non-finite ever reaches the state: a non-finite `dt`
// skips the prediction, a non-finite acceleration counts as 0, and a
// non-finite weight, innovation or `dt` skips that source's whole correction.
//
//     inav_input_t in = {};
//     in.dt = dt;
//     in.armed = armed;
//     att_get_record(&in.att);
//     ...                                     // barometer, range, flow
//     inav_step(&in);
//     if (inav_record()->baro_fuse_error) baro_mark_failed();
#pragma once

#include <cstdint>

#include "sensing/att.h"
#include "sensing/mathlib.h"

// Order of the valid and drives-the-velocity flags.
enum InavSource : uint8_t {
    INAV_POS_ABS = 0,
    INAV_POS_LOC = 1,
    INAV_POS_REL = 2,
    INAV_ALT_ABS = 3,
    INAV_ALT_LOC = 4,
    INAV_ALT_REL = 5,
    INAV_SOURCE_COUNT = 6,
};

// Estimators, in the order they correct.
enum InavEstimator : uint8_t {
    INAV_EST_ALT_ABS = 0,
    INAV_EST_ALT_LOC = 1,
    INAV_EST_ALT_REL = 2,
    INAV_EST_POS_LOC = 3,
    INAV_EST_POS_REL = 4,
    INAV_EST_COUNT = 5,
};

// Each estimator's own accumulated bias correction (body frame).
enum InavBias : uint8_t {
    INAV_BIAS_ALT_ABS_Z = 0,
    INAV_BIAS_POS_LOC_X = 1,
    INAV_BIAS_POS_LOC_Y = 2,
    INAV_BIAS_ALT_LOC_Z = 3,
    INAV_BIAS_POS_REL_X = 4,
    INAV_BIAS_POS_REL_Y = 5,
    INAV_BIAS_ALT_REL_Z = 6,
    INAV_BIAS_POS_ABS_X = 7,  // no estimator corrects these two
    INAV_BIAS_POS_ABS_Y = 8,
    INAV_BIAS_COUNT = 9,
};

struct inav_estimator_t {
    float w_pos, w_vel, w_bias;
    uint8_t profile;
    float hold;       // disturbance hold, counts down; < 0 when not holding
    vec3_t e_p, e_v;  // latest innovations, measurement minus estimate, z down
};

// Everything the filter reads in one cycle. Heights and vertical speeds are
// up positive, as the sources report them.
struct inav_input_t {
    float dt;
    uint8_t armed;
    att_record_t att;
    uint8_t imu_status;  // 0 healthy

    // barometer
    uint8_t baro_unusable, baro_new;
    float baro_altf, baro_velf;

    // range finder (tilt-corrected height and its rate)
    uint8_t range_stale, range_new;
    float range_h, range_vh;

    // local positioning
    uint8_t loc_stale, loc_new, loc_z_valid, loc_pos_usable, loc_precise;
    float loc_vz_var;
    float loc_x, loc_y, loc_z;  // z: height above the reference
    float loc_vx, loc_vy, loc_vz;

    // optical flow: integrated earth position and earth velocity
    uint8_t flow_stale, flow_new;
    float flow_px, flow_py, flow_vx, flow_vy;
};

struct inav_record_t {
    vec3_t pos_abs, pos_loc, pos_rel;
    vec3_t vel;
    uint8_t valid[INAV_SOURCE_COUNT];
    uint8_t drive[INAV_SOURCE_COUNT];
    uint8_t armed;
    // local-position innovation gate
    float gate_limit, gate_timer, gate_time;
    dcm_t R;
    vec3_t acc_earth;      // bias-corrected, +GRAVITY on z (0 at rest)
    vec3_t acc_earth_raw;  // the same without the bias correction
    vec3_t acc_body;       // bias-corrected
    vec3_t acc_body_raw;   // as received
    vec3_t acc_bias;
    float bias[INAV_BIAS_COUNT];
    inav_estimator_t est[INAV_EST_COUNT];
    // alt_abs
    float target[3];  // slewed w_pos, w_vel, w_bias of profile 0
    lpf2p_t acc_filter;
    float quiet_timer, ready_timer;
    uint8_t vz_check, rest_pending;
    uint8_t pos_rel_reset;
    // Set for the cycle in which alt_abs found the barometer 5 m away from
    // its estimate; the barometer must then be marked failed.
    uint8_t baro_fuse_error;
};

// All five estimators, each printing its init line.
int inav_init();
void inav_step(const inav_input_t *in);
// Copies the whole record.
void inav_get(inav_record_t *dst);
const inav_record_t *inav_record();

// Weight profiles, chosen by the flight modes.
void inav_set_alt_abs_profile(int n);  // 0..5; 1 also sets the slewed targets
void inav_set_alt_rel_profile(int n);  // 0, 1
void inav_set_pos_rel_profile(int n);  // 0, 1, 2, 4, 5, 6
void inav_set_pos_loc_profile(int n);
void inav_set_vz_check(int enable);
// Every profile 0 and the velocity-jump check on (at every mode change).
void inav_reset_profiles();
// The next flow sample overwrites pos_rel and the horizontal velocity.
void inav_pos_rel_reset();
// After an accelerometer calibration: alt_abs invalid, at-rest check again.
void inav_invalidate_alt_abs();
