// GPS module: polls the GPS slots of the device table every cycle and keeps
// the last solution with its age. Without a receiver it still runs: no
// solution, and the age grows.
#pragma once

#include "sensing/gps_frames.h"

constexpr float GPS_STALE_S = 1.0f;

int gps_init();
void gps_update(float dt);

// Copies the record; 1 when a solution arrived this cycle.
int gps_get(gps_sample *dst);
int gps_new();
int gps_stale();  // age >= GPS_STALE_S
float gps_age();  // s since the last solution
int gps_ever();   // a solution was ever decoded
const gps_sample *gps_record();
