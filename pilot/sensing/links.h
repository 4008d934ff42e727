// What the sensing modules need from modules outside this layer (arming
// state, navigation snapshot, magnetometer, mission and altitude hooks).
// The owners install their functions with sensing_set_links; until then
// the defaults below answer: disarmed, standing still, no magnetometer,
// nothing to notify, height unknown.
#pragma once

#include "sensing/mathlib.h"

struct sensing_links_t {
    int (*armed)();                               // 1 while armed
    void (*nav_speed)(float *fwd, float *right);  // body-frame horizontal velocity, m/s
    int (*mag_status)();               // 0 healthy, 1 stale, 3 uncalibrated, 4 calibrating
    int (*mag_sample)(vec3_t *field);  // 1 and the calibrated vector when new this cycle
    void (*acc_calibrated)();          // a level calibration was stored
    float (*nav_height)();             // height above ground, m (NaN: unknown)
};

// Installs `links` (null entries keep the defaults). The record is copied.
void sensing_set_links(const sensing_links_t *links);
const sensing_links_t *sensing_links();
