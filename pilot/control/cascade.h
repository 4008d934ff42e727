// The control cascade: position -> velocity -> attitude angle -> body rate
// -> roll, pitch and yaw commands, and altitude -> vertical velocity ->
// thrust command. The current flight mode calls the steps each cycle with
// its dt; the commands go to the motor module (motor.h), which keeps them
// within +-0.9 (roll, pitch), +-0.35 (yaw) and [0, 0.92] (thrust), a NaN
// giving the middle of the range. Measurements come from ctl_inputs().
//
// Angles in degrees, body rates in rad/s, lengths in m, speeds in m/s.
//
//     cascade_init();                            // baseline gains
//     alt_set_height(1.0f);                      // all three altitude targets
//     att_yaw_angle_step(dt, 0.0f, 0.0f);        // hold heading 0
//     pos_hold_step(dt, 0.0f, 1.0f, 1, 1);       // hold position, recapture
//     alt_hold_step(dt, 0.0f, 1);                // hold altitude
#pragma once

#include <cstdint>

#include "control/ctl_inputs.h"
#include "control/pid.h"
#include "input/stick.h"

// The controllers, by name.
enum CtlPid : uint8_t {
    PID_ANGLE_ROLL,
    PID_ANGLE_PITCH,
    PID_ANGLE_YAW,
    PID_RR,
    PID_RP,
    PID_RY,
    PID_PX,
    PID_PY,
    PID_PZ,
    PID_VX,
    PID_VY,
    PID_VZ,
    PID_COUNT,
};

// Creates every controller with the baseline gains (module init) and
// prints the two group lines.
int cascade_init();
// Read access for the flight log and tests.
const Pid *cascade_pid(CtlPid which);
Pid *cascade_pid_mut(CtlPid which);

// Attitude.
void att_rate_rp_step(float dt, float roll_rate_target, float pitch_rate_target, float limit);
void att_yaw_rate_step(float dt, float yaw_rate_target, float limit);
void att_angle_rp_step(float dt, float roll_target, float pitch_target, float rate_limit);
void att_yaw_angle_step(float dt, float yaw_target, float rate_limit);
void att_rc_step(float dt, const StickCommand *cmd);
// Only the roll/pitch or only the yaw half of att_rc_step.
void att_rc_rp_step(float dt, const StickCommand *cmd);
void att_rc_yaw_step(float dt, const StickCommand *cmd);

void att_set_angle_targets(float roll, float pitch);
void att_set_yaw_target(float yaw);  // wrapped to +-180
void att_get_angle_targets(float *roll, float *pitch, float *yaw);
void att_get_rate_targets(float *roll, float *pitch, float *yaw);

// Horizontal.
void vel_xy_step(float dt, float vx_body, float vy_body, float speed_limit, float rate_limit);
void pos_xy_step(float dt, CtlSource source, float speed_limit, float rate_limit);
void pos_hold_step(float dt, float speed_limit, float rate_limit, int recapture, int apply);
void vel_get_xy_targets(float *vx, float *vy);
void pos_set_target(CtlSource source, float x, float y);
void pos_get_target(CtlSource source, float *x, float *y);
void pos_capture(CtlSource source);  // target = current position of the source
void pos_capture_all();
// 0 none, else the source pos_hold_step used last.
CtlSource pos_hold_source();

// Vertical.
void vel_z_step(float dt, float vz_target, float limit);
void alt_step(float dt, CtlSource source, float limit);
void alt_hold_step(float dt, float limit, int recapture);
void alt_rc_step(float dt, const StickCommand *cmd);
float vel_get_z_target();
// A height above the ground for one source (absolute: ground reference +
// [0, 20], NaN 10; local and relative: [0, 10], NaN 5).
void alt_set_target(CtlSource source, float height);
// The same height for all three sources.
void alt_set_height(float height);
float alt_get_target(CtlSource source);
// Target = the source's current altitude (absolute at most 20 m above
// the ground reference; local and relative within [0, 10]).
void alt_capture(CtlSource source);
void alt_capture_all();
CtlSource alt_hold_source();
// 1 while alt_rc_step holds the altitude (0 while the throttle moves and
// during the settle second that follows).
int alt_rc_holding();

// Learned horizontal integrators (hover trim of PIDVX / PIDVY).
void vel_learned_update();
void vel_learned_get(float *x, float *y);
void vel_learned_set(float x, float y);
void vel_learned_apply();  // integrators = learned
void vel_learned_blend();  // integrators = 0.98 integrators + 0.02 learned

// Gain presets.
void att_gains_default();    // attitude baseline reload
void att_gains_reset();      // rate controllers reset, then baseline
void att_gains_no_limits();  // angle kp and rate gains only (circle)
void att_gains_takeoff();    // rate roll/pitch ki 0.3
void att_gains_flip();
void pos_gains_default();  // horizontal baseline
void alt_gains_default();  // vertical baseline, hover integrator +-1.0
void ctl_full_reset();     // six position/velocity controllers reset, baselines
void pos_gains_takeoff();
void pos_gains_landed();
void alt_gains_land();
void alt_gains_flip();
void pos_gains_flip();
void pos_gains_circle();
// Position hold with a small error: velocity kp 0.13 kd 0, ki 0.08 on an
// axis whose velocity error is below 0.3, else 0.
void pos_gains_hold_small();
// Go-to flight on one axis (0 x, 1 y); variant 0 or 1.
void pos_gains_goto(int axis, int variant);
void pos_gains_mission();
// Mission altitude hold: variant 0 while a height command runs, 1 after.
void alt_gains_mission(int variant);
void pos_gains_track_lines(int speed_set);
// Visual target following on one axis (0 x, 1 y); variant 0 or 1.
void pos_gains_vision(int axis, int variant);
