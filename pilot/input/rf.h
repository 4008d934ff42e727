// Range finder: the downward range from the first present source of the
// device table (radio co-processor, vision module, serial position module,
// time-of-flight sensor), corrected for the tilt.
//
// A sample is valid when its range lies within 0.03..9 m and the tilt
// factor (cosine of roll times cosine of pitch) is at least 0.75; the flag
// holds for the cycle of the sample. rf_stale: 0.1 s or more since the last
// sample; rf_lost: 0.1 s or more since the last valid one.
#pragma once

#include <cstdint>

int rf_init();
void rf_update(float dt);
uint8_t rf_valid();
float rf_range();  // vertical range, m
float rf_rate();   // m/s
float rf_tilt_factor();
int rf_quality();
int rf_stale();
int rf_lost();
// Seconds since the last valid sample (the flight log's sensor age).
float rf_valid_age();
