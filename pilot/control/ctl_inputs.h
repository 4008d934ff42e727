// The measurements the control cascade and the system checks read, in one
// record filled once per cycle (before the flight mode runs) from the
// attitude estimator and the navigation state. Everything in the control
// layer reads only this record, so a test or a simulation can drive the
// controllers by writing it.
//
// Sources of position and altitude are numbered as the controllers
// remember them: 1 absolute (GPS / barometer), 2 local, 3 relative
// (optical flow / range finder); index 0 is unused.
#pragma once

#include <cstdint>

#include "sensing/mathlib.h"

enum CtlSource : uint8_t {
    CTL_SRC_NONE = 0,
    CTL_SRC_ABS = 1,
    CTL_SRC_LOC = 2,
    CTL_SRC_REL = 3,
    CTL_SRC_COUNT = 4,
};

struct ctl_inputs_t {
    float roll, pitch, yaw;                            // degrees
    vec3_t gyro;                                       // body rates, rad/s
    float pos_x[CTL_SRC_COUNT], pos_y[CTL_SRC_COUNT];  // m, by source
    float alt[CTL_SRC_COUNT];                          // m, up, by source
    uint8_t pos_valid[CTL_SRC_COUNT], alt_valid[CTL_SRC_COUNT];
    float vel_body_x, vel_body_y;  // horizontal velocity in the heading frame, m/s
    float vz;                      // vertical velocity, up, m/s
    float ground_ref;              // absolute altitude of the ground, m
    vec3_t acc;                    // acceleration without gravity, m/s^2
    float imu_temp;                // degrees Celsius
    uint8_t imu_fault;             // the IMU device stopped answering
    uint8_t att_valid;
};

// The record of this cycle (writable: tests and the closed-loop program
// set it directly instead of running the update steps).
ctl_inputs_t *ctl_inputs();

// Fills the navigation part of the record: by default from the navigation
// state's snapshot; a replacement (tests) may be installed, null restores
// the default. ctl_nav_fill_none gives zero, invalid navigation values.
typedef void (*CtlNavFill)(ctl_inputs_t *in);
void ctl_set_nav_fill(CtlNavFill fill);
void ctl_nav_fill_none(ctl_inputs_t *in);

// Per-cycle steps: the attitude and IMU part (after the attitude
// estimator), the navigation part (after the navigation state).
void ctl_inputs_update_att(float dt);
void ctl_inputs_update_nav(float dt);
