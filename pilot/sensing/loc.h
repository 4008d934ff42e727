// Local positioning: a position in a fixed local frame (the UWB receiver
// of device slot 11, or the vision module's floor tags), whether it may be
// trusted, and the yaw alignment to the local frame's heading.
//
// loc_update runs every cycle: it asks the device table for a sample,
// keeps the variance of the last 20 vertical speeds, the body-frame
// velocity, the usable latch (cleared with the height reference z0 taken
// again every cycle while disarmed on the ground, unless the height is
// absolute), and the stale timer (stale 0.5 s after the last usable
// sample; stale from start until the first).
#pragma once

#include <cstdint>

struct loc_sample {
    float x, y;        // m
    float vx, vy;      // m/s
    float z, vz;       // up positive
    float min_height;  // m
    float yaw;         // degrees
    uint8_t xy_valid, z_valid, z_absolute, pos_usable, tag_fix, yaw_valid, precise;
};

constexpr float LOC_STALE_S = 0.5f;
constexpr int LOC_VZ_RING = 20;

int loc_init();
void loc_update(float dt);

// The shared sample record (the vision module writes tag positions here).
loc_sample *loc_sample_record();

void loc_position(float *x, float *y);
void loc_velocity(float *vx, float *vy);
float loc_height();  // z - z0
float loc_vz();
float loc_vz_variance();
int loc_new_sample();
int loc_stale();
float loc_stale_time();
int loc_z_valid();
int loc_pos_usable();
int loc_precise();
void loc_body_velocity(float *fwd, float *right);
float loc_yaw();
int loc_yaw_valid();
float loc_z0();
