// One controller type for every loop of the cascade: proportional term,
// integrator with limits, an optional cap on each increment and a preset
// that a reset restores, a smoothed derivative, and an optional
// second-order Butterworth low-pass on the output.
//
//     Pid p;
//     pid_init(&p, 0.6f, 0.1f, 0.0f, 0.3f, -0.3f);
//     pid_set_out_filter(&p, 500.0f, 20.0f);
//     float u = pid_update(&p, target - measured, dt);
//
// An update with dt below 1e-4 s outputs 0 and changes nothing but the
// stored error. Every field is a 32-bit float.
#pragma once

#include "sensing/mathlib.h"

struct Pid {
    lpf2p_t filter;  // output filter (cutoff <= 0: off)
    float out_cutoff;
    float error, prev_error, prev_error2;
    float kp, ki, kd;
    float i_step;
    float out_filtered, out;
    float i_max, i_min;
    float p_term, integrator, i_step_max, i_preset, d_term, d_alpha;
};

void pid_init(Pid *pid, float kp, float ki, float kd, float i_max, float i_min);
void pid_set_gains(Pid *pid, float kp, float ki, float kd);
void pid_set_kp(Pid *pid, float kp);
void pid_set_ki(Pid *pid, float ki);
void pid_set_kd(Pid *pid, float kd);
void pid_set_i_limits(Pid *pid, float max, float min);
void pid_set_i_step_max(Pid *pid, float step_max);
void pid_set_i_preset(Pid *pid, float preset);
// Stored constrained to [0, 1]; 1 is no smoothing.
void pid_set_d_alpha(Pid *pid, float alpha);
// Output filter at `cutoff` Hz for updates at `sample_rate` Hz; a cutoff
// of 0 (or below 1e-4) switches it off.
void pid_set_out_filter(Pid *pid, float sample_rate, float cutoff);
float pid_update(Pid *pid, float error, float dt);
// Errors, output, increment and derivative zeroed; the integrator takes its
// preset (within the limits).
void pid_reset(Pid *pid);
void pid_clear_errors(Pid *pid);
