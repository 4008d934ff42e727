// RC module: merges the two stick sources (the phone application through
// the ground link, the handheld remote through the radio co-processor),
// detects the loss of each, applies head-free rotation, 12 Hz filters on
// roll, pitch and yaw and a dead band, and publishes the stick command the
// flight modes read.
//
// Loss: a source is lost 1.0 s after its last input ("RC QVLINK LOST",
// "RC REMOTE LOST"); with both lost, one "RC LOST" and all sticks 0. The
// remote wins while both are active. While a mission runs the four command
// values are 0 (the unscaled ones are kept).
#pragma once

#include <cstdint>

#include "input/stick.h"  // StickCommand: every value in [-1, 1]

int rc_init();
void rc_update(float dt);
void rc_get_command(StickCommand *out);
// From the ground link's stick message: marks the application active.
void rc_set_app_sticks(float roll, float pitch, float yaw, float throttle);
void rc_set_headfree(int on);
uint8_t rc_get_headfree();
// The stop mode calls it every cycle with the current heading (degrees).
void rc_set_headfree_reference(float heading);

uint8_t rc_valid();
uint8_t rc_app_active();
uint8_t rc_remote_active();

// The dead band: constrain to [-1, 1] (NaN 0), 0 within +-0.05, else
// (v -+ 0.05) / 0.95.
float rc_dead_band(float v);
