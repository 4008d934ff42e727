// Barometer module: pressure altitude above the take-off point from the
// first barometer of the device table, smoothed, with a vertical speed.
#pragma once

int baro_init();
void baro_update(float dt);

float baro_alt();   // m above ground, up positive
float baro_altf();  // filtered
float baro_vel();   // m/s, up positive
float baro_velf();
float baro_vsd();  // variance of the last 20 filtered speeds
float baro_pressure();
float baro_temp();
int baro_new_sample();
// Barometer status (wire values).
enum BaroStatus : int {
    BARO_STATUS_HEALTHY = 0,
    BARO_STATUS_STALE = 1,      // no data for 0.5 s
    BARO_STATUS_NO_GROUND = 2,  // ground reference not set yet
    BARO_STATUS_FAILED = 7,
};
// In this order: stale, no ground, failed, healthy.
BaroStatus baro_status();
int baro_unusable();
void baro_mark_failed();
// Seconds since the last valid sample (sensor age of the flight log).
float baro_age();
