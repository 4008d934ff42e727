// Navigation state: once per cycle runs the navigation filter and publishes
// one consistent snapshot that every other module reads (controllers,
// health checks, modes, ground link, flight log). Altitudes and vertical
// speeds in the snapshot are up positive. The home snapshot is taken at the
// moment of arming ("arm pos" line) and invalid from disarming; while armed
// the ground reference follows absolute minus relative altitude whenever
// the range finder's altitude is valid, and `height` is the absolute
// altitude above that reference (0 while disarmed).
//
//     NavSnapshot s;
//     nav_snapshot(&s);
//     if (s.flags[NAV_FLAG_ALT_REL]) use(s.v[NAV_ALT_REL]);
#pragma once

#include <cstdint>

#include "sensing/inav.h"

enum NavIndex : uint8_t {
    NAV_POS_ABS_X = 0,
    NAV_POS_ABS_Y = 1,
    NAV_ALT_ABS = 2,
    NAV_POS_LOC_X = 3,
    NAV_POS_LOC_Y = 4,
    NAV_ALT_LOC = 5,
    NAV_POS_REL_X = 6,
    NAV_POS_REL_Y = 7,
    NAV_ALT_REL = 8,
    NAV_VEL_X = 9,
    NAV_VEL_Y = 10,
    NAV_VEL_Z = 11,
    NAV_ACC_X = 12,  // earth frame, gravity removed, z up (0 at rest)
    NAV_ACC_Y = 13,
    NAV_ACC_Z = 14,
    NAV_VEL_FWD = 15,  // horizontal velocity in the heading frame
    NAV_VEL_RIGHT = 16,
    NAV_VEL_Z2 = 17,
    NAV_BIAS_X = 18,  // accelerometer bias, body frame
    NAV_BIAS_Y = 19,
    NAV_BIAS_Z = 20,
    NAV_ACC_RAW_X = 21,  // body-frame acceleration as measured (gravity included)
    NAV_ACC_RAW_Y = 22,
    NAV_ACC_RAW_Z = 23,
    NAV_ACC_RAW_NORM = 24,
    NAV_VALUE_COUNT = 25,
};

enum NavFlag : uint8_t {
    NAV_FLAG_POS_ABS = 0,
    NAV_FLAG_POS_LOC = 1,
    NAV_FLAG_POS_REL = 2,
    NAV_FLAG_ALT_ABS = 3,
    NAV_FLAG_ALT_LOC = 4,
    NAV_FLAG_ALT_REL = 5,
    NAV_FLAG_COUNT = 6,
};

struct NavSnapshot {
    float v[NAV_VALUE_COUNT];
    uint8_t flags[NAV_FLAG_COUNT];
};

// What nav_step reads besides the navigation filter's own inputs.
struct nav_input_t {
    inav_input_t inav;
    float yaw;          // published heading, degrees
    uint8_t range_has;  // the range finder has a value
    float range;        // its height, m
};

int nav_reset();
int nav_init();
void nav_update(float dt);
// The pure step: filter, snapshot, home, ground reference, height.
void nav_step(const nav_input_t *in);

void nav_snapshot(NavSnapshot *dst);
// 1 and the home snapshot while one is recorded.
int nav_home(NavSnapshot *dst);
int nav_home_valid();
float nav_value(int index);  // NaN for an index outside the snapshot
int nav_flag(int flag);      // 0 outside the table
int nav_drive(int flag);     // the source that corrects the velocity (InavSource order)

float nav_alt_abs();
float nav_alt_loc();
float nav_alt_rel();
float nav_vel_x();
float nav_vel_y();
float nav_vel_z();
float nav_vel_fwd();
float nav_vel_right();
float nav_pos_rel_x();
float nav_pos_rel_y();
float nav_pos_loc_x();
float nav_pos_loc_y();

float nav_ground_ref();
void nav_set_ground_ref(float v);
// Height above ground for telemetry: relative altitude when valid, else
// local altitude when valid, else the range finder's value, else the
// height above the ground reference in [0, 99999.9] (NaN: 99999.9).
float nav_height();
int nav_any_pos_valid();
int nav_any_alt_valid();

// Hover learning, called each cycle by position hold and take-off: while
// the heading-frame speed is below 0.06 m/s the attitude trims follow the
// attitude's roll and pitch (0.999 / 0.001, within +-10 degrees) and the
// installed learner (the velocity controllers' integrators) runs.
void nav_learn_hover();
void nav_set_hover_learner(void (*learner)());
float nav_trim_roll();
float nav_trim_pitch();
