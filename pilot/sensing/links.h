// What the sensing modules need from modules outside this layer (arming
// state, navigation snapshot, magnetometer, mission and altitude hooks).
// The owners install their functions with sensing_set_links; until then
// the defaults below answer: disarmed, standing still, no magnetometer,
// nothing to notify, height unknown.
#pragma once

#include "sensing/mathlib.h"

// Magnetometer status (wire values), from the magnetometer module.
enum MagStatus : int {
    MAG_STATUS_HEALTHY = 0,
    MAG_STATUS_STALE = 1,
    MAG_STATUS_UNCALIBRATED = 3,
    MAG_STATUS_CALIBRATING = 4,
};

struct sensing_links_t {
    int (*armed)();                               // 1 while armed
    void (*nav_speed)(float *fwd, float *right);  // body-frame horizontal velocity, m/s
    MagStatus (*mag_status)();
    int (*mag_sample)(vec3_t *field);  // 1 and the calibrated vector when new this cycle
    void (*acc_calibrated)();          // a level calibration was stored
    float (*nav_height)();             // height above ground, m (NaN: unknown)
    int (*range_stale)();              // 1: no accepted range for 0.1 s
    float (*range_height)();           // range finder's vertical range, m
};

// Installs `links` (null entries keep the defaults). The record is copied.
void sensing_set_links(const sensing_links_t *links);
const sensing_links_t *sensing_links();
