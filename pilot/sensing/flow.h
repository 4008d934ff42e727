// Optical-flow module: turns the flow rates of the external flow program
// (angular rates of the ground seen by the downward camera) into a metric
// body and earth velocity and an integrated earth position.
//
// The vehicle's own rotation is taken out with the body rates of 14 cycles
// (28 ms) earlier, the delay of the flow measurement; the rates are scaled
// by the height above ground clamped to [0.4, 2] m (1.2 m when the height is
// not a number). The flow counts as stale until its first sample and 5 s
// after its last one.
//
// flow_update gathers the attitude, the sample and the height and calls the
// pure step flow_step, which the tests drive directly.
#pragma once

#include <cstdint>

#include "sensing/att.h"

struct flow_input_t {
    float dt;
    att_record_t att;
    uint8_t has_sample;
    float vel[2];   // flow pair as received
    float quality;  // 0..1
    int version;
    float height;  // navigation height above ground, m
    float yaw;     // published heading, degrees
};

int flow_init();
void flow_update(float dt);
void flow_step(const flow_input_t *in);

int flow_new_sample();
int flow_stale();
void flow_position(float *x, float *y);  // earth, m
void flow_velocity(float *x, float *y);  // earth, m/s
void flow_body_velocity(float *x, float *y);
void flow_scaled(float *x, float *y);  // rotated flow pair x 0.0015, rad/s
void flow_delayed_rates(float *x, float *y);
float flow_height_used();
float flow_quality();  // the smaller of the received and the filtered quality
float flow_raw_quality();
int flow_version();
// Rotates the integrated position about z by `deg` degrees.
void flow_rotate_position(float deg);
