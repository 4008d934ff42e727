// IMU module: turns the raw samples of the device table into rotated,
// calibrated and filtered accelerometer and gyro values once per cycle,
// estimates the gyro bias while standing still, holds the sensor at a
// constant temperature through the heater, and runs the one-position and
// six-position accelerometer calibrations (stored in the calibration store).
#pragma once

#include <cstdint>

#include "sensing/mathlib.h"

int imu_register();
int imu_init();
void imu_update(float dt);

vec3_t imu_acc_raw();   // rotated, before calibration
vec3_t imu_acc_cal();   // calibrated
vec3_t imu_acc_filt();  // calibrated, 15 Hz low-pass
vec3_t imu_gyro();      // rotated, scaled, bias removed (rad/s)
vec3_t imu_gyro_bias();
float imu_temp();
float imu_tf();
float imu_tt();
float imu_tsd();
float imu_gzsd();
float imu_cutoff_xy();
float imu_cutoff_z();
float imu_heater_output();
// The age that gates the attitude filter, seconds.
float imu_sample_age();

int imu_sample_ok();   // a sample was processed this cycle
int imu_data_stale();  // no sample for 0.5 s
int imu_bias_ready();
// IMU status, as the rest of the system and the link see it (wire values).
enum ImuStatus : int {
    IMU_STATUS_HEALTHY = 0,
    IMU_STATUS_STALE = 1,  // no sample for 0.5 s
    IMU_STATUS_UNCALIBRATED = 3,
    IMU_STATUS_CALIBRATING = 4,
    IMU_STATUS_BIAS_NOT_READY = 5,  // gyro bias not yet settled
};
// In this order: stale, calibrating, bias not ready, uncalibrated, healthy.
ImuStatus imu_status();

// Starts (start != 0) or releases (start == 0) an accelerometer calibration;
// ignored while armed.
void imu_acc_calib_request(int start);
int imu_acc_calib_progress();
// Accelerometer calibration state (wire values).
enum AccCalibState : uint8_t {
    ACC_CALIB_IDLE = 0,
    ACC_CALIB_SUCCEEDED = 1,
    ACC_CALIB_RUNNING = 2,
    ACC_CALIB_FAILED = 3,
};
AccCalibState imu_acc_calib_state();
int imu_acc_calib_active();

// Six-position fit on the six mean vectors (m/s^2). Returns 1 and the
// offsets and scales when the fit is accepted (finite, |scale - 1| <= 0.1,
// |offset| <= 3.5); 0 otherwise (the outputs then hold the rejected fit).
int imu_acc_fit_six(const vec3_t means[6], vec3_t *offset, vec3_t *scale);
