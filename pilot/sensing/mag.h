// Magnetometer module: the field vector from the device table, rotated to
// the body frame (mounting rotation 4) and corrected by the stored
// hard-iron offsets; a health status for the attitude filter; and the
// operator's calibration that fits a sphere to 3000 samples while the
// craft is turned by hand, then stores MAG_OFFSET_X/Y/Z, MAG_RADIUS and
// MAG_CALIB_STATUS.
//
// The calibration samples live in three static arrays: a cycle never
// allocates, and a cancel or restart has nothing to release.
#pragma once

#include <cstdint>

#include "sensing/links.h"
#include "sensing/mathlib.h"

constexpr unsigned MAG_ROTATION = 4;
constexpr int MAG_CALIB_SAMPLES = 3000;
constexpr float MAG_STALE_S = 0.5f;

enum MagState : uint8_t {
    MAG_STATE_NORMAL = 0,
    MAG_STATE_COLLECTING = 1,
    MAG_STATE_DISTURBED = 2,
    MAG_STATE_START = 3,
};

int mag_register();
int mag_init();
void mag_update(float dt);

MagStatus mag_status();
// The published vector; 1 when it is new this cycle.
int mag_get(vec3_t *v);
int mag_new();
// Ignored while armed: non-zero starts a calibration, zero cancels one.
void mag_calib_request(int start);
uint8_t mag_calib_progress();
int mag_state();
float mag_age();  // s since the last sample
// The post-calibration check: done flag and the share of good vectors (%).
int mag_check_done();
float mag_check_result();
// Where the rotation progress reads the body rates (default: the IMU's
// corrected rates; null restores it). For tests.
void mag_set_rate_source(vec3_t (*rates)());
