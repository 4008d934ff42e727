// Motor module: the four commands of the control cascade become one output
// per motor through the active frame group's geometry, are desaturated
// (divided by the largest when one exceeds 1, so the ratios are kept),
// limited to [0.05, 1] (0.05 idles an armed motor) and sent every cycle to
// the motor driver (device slot 1, /dev/STM8s).
//
// Guarantees:
// - While armed, one motor frame every cycle; while disarmed only the zero
//   frame of motor_stop(); a motor test overrides both for its duration of
//   accumulated dt, armed or not.
// - MOTOR__GROUP_NUM selects the group: 1 is group 0 (the only one
//   defined), 0 disables output for the whole run; any other value also
//   disables output, with one ERR line naming it. No other group is used.
// - When the run flag drops the last frame written is the zero frame.
#pragma once

#include <cstdint>

constexpr int MOTOR_SLOTS = 8;

int motor_bind_params();
int motor_init();
void motor_update(float dt);
// Exit step: one zero frame (all motors off, heater duty 0).
int motor_exit();

// Commands (constrained here: roll, pitch +-0.9, yaw +-0.35, thrust
// [0, 0.92], NaN the middle of the range).
void motor_set_roll(float v);
void motor_set_pitch(float v);
void motor_set_yaw(float v);
void motor_set_thrust(float v);
// roll, pitch, yaw, thrust.
void motor_get_commands(float out[4]);
float motor_get_thrust();
// The current output of each slot of the active group (0 beyond it).
void motor_outputs_by_slot(float out[MOTOR_SLOTS]);
// Outputs by channel as last sent (zeros while stopped).
void motor_outputs_sent(float out[4]);

// Zeroes the commands and, when output is enabled, writes zero to the four
// motors.
void motor_stop();
// Starts a motor test: values per slot, clamped to [0, 1] (non-finite 0),
// for `duration` seconds of accumulated dt; a duration of 0, a negative or
// a non-finite one stops a running test. With check_armed it is refused
// while armed.
void motor_test(int check_armed, float duration, const float values[MOTOR_SLOTS]);
int motor_test_running();
// Frame-type request: 40 (group 0's axis type) selects group 0, saves the
// parameters and reboots; anything else changes nothing.
void motor_set_axis_type(int need);
int motor_output_enabled();

// Arming state, installed by the system-state module (disarmed until then).
void motor_set_armed_query(int (*is_armed)());
