// Attitude estimator: a Mahony-type complementary filter (gyro integration
// corrected towards the measured gravity direction, and on the yaw axis
// towards the magnetic heading when one is in use) with four scheduled gain
// sets, initialised from one second of averaged samples and reset whenever
// the vehicle is disarmed.
#pragma once

#include <cstdint>

#include "sensing/mathlib.h"

// Published attitude; consumers copy it whole with att_get_record.
struct att_record_t {
    float roll, pitch;  // degrees
    float yaw;          // wrap_180(yaw_raw - yaw_offset)
    float yaw_offset;
    float yaw_raw;     // yaw of the quaternion
    float yaw_gyro;    // integral of the corrected z rate since initialisation, not wrapped
    float mag_yaw;     // wrap_180(filtered magnetic heading - yaw_offset)
    vec3_t rate;       // corrected, rad/s
    vec3_t rate_filt;  // low-passed
    vec3_t acc;        // the filter's acceleration input, m/s^2
    dcm_t R;           // from roll, pitch and the relative yaw
    uint8_t valid;
};
static_assert(sizeof(att_record_t) == 104, "attitude record layout");

// Gravity-correction integral (rad/s) for the flight log.
struct att_integrals_t {
    vec3_t gravity;
    vec3_t mag;
};

// Which of the four scheduled gain sets the attitude filter uses (wire values).
enum AttGainMode : uint8_t {
    ATT_GAIN_DISARMED = 0,
    ATT_GAIN_SETTLED = 1,  // flying, settled
    ATT_GAIN_FLIP = 2,
    ATT_GAIN_MOVING = 3,  // moving horizontally
};

struct att_gain_state_t {
    AttGainMode mode;
    uint8_t flip;
    float settle;
    float kp_acc, ki_acc, kp_mag, ki_mag;
};

int att_register();
int att_init();
void att_update(float dt);
void att_set_flip(int flag);
void att_set_yaw(float yaw, int use_mag);
void att_get_record(att_record_t *dst);
att_integrals_t att_get_integrals();
att_gain_state_t att_get_gain_state();
quat_t att_get_quat();
int att_initialised();
float att_roll();
float att_pitch();
float att_yaw();
uint8_t att_valid();
