/*
 * Computes one control step at a time from state held entirely in the caller's Pid. pid_init comes
 * first because it wipes the whole structure, including any cap, preset, smoothing or output
 * filter set before it. pid_update then carries the integrator, the previous error and the
 * smoothed derivative from call to call. The gain and limit setters leave that state alone, so new
 * limits reach the integrator only at the next update or reset.
 */
#include "control/pid.h"

#include <cstring>

void pid_init(Pid *pid, float kp, float ki, float kd, float i_max, float i_min) {
    std::memset(pid, 0, sizeof *pid);
    pid->kp = kp;
    pid->ki = ki;
    pid->kd = kd;
    pid->i_max = i_max;
    pid->i_min = i_min;
    // The memset leaves 0 here, which would hold the derivative term at zero forever.
    pid->d_alpha = 1.0f;
}

void pid_set_gains(Pid *pid, float kp, float ki, float kd) {
    pid->kp = kp;
    pid->ki = ki;
    pid->kd = kd;
}

void pid_set_kp(Pid *pid, float kp) {
    pid->kp = kp;
}

void pid_set_ki(Pid *pid, float ki) {
    pid->ki = ki;
}

void pid_set_kd(Pid *pid, float kd) {
    pid->kd = kd;
}

void pid_set_i_limits(Pid *pid, float max, float min) {
    pid->i_max = max;
    pid->i_min = min;
}

void pid_set_i_step_max(Pid *pid, float step_max) {
    pid->i_step_max = step_max;
}

void pid_set_i_preset(Pid *pid, float preset) {
    pid->i_preset = preset;
}

void pid_set_d_alpha(Pid *pid, float alpha) {
    pid->d_alpha = constrain_f(alpha, 0.0f, 1.0f);
}

void pid_set_out_filter(Pid *pid, float sample_rate, float cutoff) {
    pid->out_cutoff = cutoff;
    if (cutoff > 0.001f) {
        pid->out_filtered = pid->out;
        lpf2p_set_cutoff(&pid->filter, sample_rate, cutoff);
    }
}

float pid_update(Pid *pid, float error, float dt) {
    pid->error = error;
    if (dt < 1e-4f) {
        pid->out = 0.0f;
    } else {
        pid->p_term = pid->kp * error;
        // ki is applied before summing, so a later change of ki does not rescale what is already
        // integrated.
        pid->i_step = pid->ki * error * dt;
        if (pid->i_step_max > 0.0f)
            pid->i_step = constrain_f(pid->i_step, -pid->i_step_max, pid->i_step_max);
        pid->integrator = constrain_f(pid->integrator + pid->i_step, pid->i_min, pid->i_max);
        // With d_alpha 0.25 each update keeps three quarters of the old term.
        pid->d_term = (1.0f - pid->d_alpha) * pid->d_term +
                      pid->d_alpha * (error - pid->prev_error) * pid->kd / dt;
        pid->out = pid->p_term + pid->integrator + pid->d_term;
        if (pid->out_cutoff > 1e-4f) pid->out_filtered = lpf2p_apply(&pid->filter, pid->out);
    }
    pid->prev_error = error;
    pid->prev_error2 = error;
    return pid->out_cutoff > 1e-4f ? pid->out_filtered : pid->out;
}

void pid_reset(Pid *pid) {
    pid->error = 0.0f;
    pid->prev_error = 0.0f;
    pid->prev_error2 = 0.0f;
    pid->out = 0.0f;
    pid->i_step = 0.0f;
    pid->d_term = 0.0f;
    pid->integrator = constrain_f(pid->i_preset, pid->i_min, pid->i_max);
}

// Unlike pid_reset, this keeps the integrator and the derivative term.
void pid_clear_errors(Pid *pid) {
    pid->error = 0.0f;
    pid->prev_error = 0.0f;
    pid->prev_error2 = 0.0f;
}
