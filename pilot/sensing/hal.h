// Sensor device table: 24 driver slots probed once at start, in a fixed
// order, and one dispatcher per sensor kind that asks the first present slot
// of that kind. Every call is non-blocking and rate-limited by the `dt` it
// is given. Functions return 1 for a delivered sample (or a done action)
// and 0 otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensing/hal_records.h"
#include "sensing/mathlib.h"

constexpr int HAL_SLOT_COUNT = 24;

enum HalSlot : uint8_t {
    HAL_SLOT_ICM_IMU = 0,
    HAL_SLOT_STM8S = 1,
    HAL_SLOT_DPS280 = 2,
    HAL_SLOT_SPL06 = 3,
    HAL_SLOT_MAG = 4,
    HAL_SLOT_FLOW_LINUX = 5,
    HAL_SLOT_BATT_LINUX = 6,
    HAL_SLOT_RC_ALT = 7,
    HAL_SLOT_XN297L = 8,
    HAL_SLOT_IMG_TRANS = 9,
    HAL_SLOT_SERIAL_POS = 10,
    HAL_SLOT_UWB_DMD = 11,
    HAL_SLOT_EXT_UART = 12,
    HAL_SLOT_INT_DEV0 = 13,
    HAL_SLOT_UWB_NL = 14,
    HAL_SLOT_VL53L1X = 15,
    HAL_SLOT_IST8310 = 16,
    HAL_SLOT_HMC5883 = 17,
    HAL_SLOT_LIS3MDL = 18,
    HAL_SLOT_MMC5883 = 19,
    HAL_SLOT_GPS_BIN = 20,
    HAL_SLOT_GPS_NMEA = 21,
    HAL_SLOT_SERIAL_FLOW = 22,
    HAL_SLOT_UWB_SOLVER = 23,
};

// Samples defined by the positioning and GPS modules.
struct loc_sample;
struct gps_sample;

// One driver: its open step and the readers it serves (null where the
// driver is not of that kind). Drivers of other modules (the radio link of
// slot 8, the UWB module of slot 11) are plugged in with hal_set_driver
// before hal_init.
struct hal_driver_t {
    int (*open)();
    int (*imu_read)(float dt, imu_sample_t *s);
    int (*baro_read)(float dt, float *pressure_hpa, float *alt_m, float *temp_c, int *valid);
    int (*mag_read)(float dt, vec3_t *field);
    int (*flow_read)(float dt, float vel[2], float *quality, int *version);
    int (*flow_aux_read)(float dt, float out[2], int *aux);
    int (*range_read)(float dt, float *range_m, int *status, int *valid);
    int (*pos_read)(float dt, loc_sample *s);
    int (*gps_read)(float dt, gps_sample *s);
    int (*batt_voltage_read)(uint16_t *raw);
    int (*batt_status_read)(float dt, int *status);
    int (*heater_set)(float duty);
    int (*rc_read)(uint8_t *dst, int len);
    int (*rc_write)(const uint8_t *data, int len);
};

// Replaces the driver of a slot (before hal_init). Returns 0 for a bad slot.
int hal_set_driver(int slot, const hal_driver_t *driver);
const hal_driver_t *hal_get_driver(int slot);

// Opens the serial ports, then probes slots 0..13 in order.
int hal_init();
// 1 when the slot's driver opened at init.
uint8_t hal_present(int slot);

int hal_imu_read(float dt, imu_sample_t *s);
int hal_baro_read(float dt, float *pressure_hpa, float *alt_m, float *temp_c, int *valid);
int hal_mag_read(float dt, vec3_t *field);
int hal_flow_read(float dt, float vel[2], float *quality, int *version);
int hal_flow_aux_read(float dt, float out[2], int *aux);
int hal_range_read(float dt, float *range_m, int *status, int *valid);
int hal_pos_read(float dt, loc_sample *s);
int hal_gps_read(float dt, gps_sample *s);
int hal_batt_voltage_read(uint16_t *raw);
int hal_batt_status_read(float dt, int *status);
int hal_heater_set(float duty);
int hal_rc_read(uint8_t *dst, int len);
int hal_rc_write(const uint8_t *data, int len);

// Image-process command channel (queues 1236 out, 1235 in).
int img_trans_linux_open();
int img_trans_linux_read(uint8_t *cmd, uint8_t *a, uint8_t *b, uint8_t *c, uint8_t *d);
int img_trans_linux_send(uint8_t cmd, uint8_t a, uint8_t b, uint8_t c, uint8_t d);

// "ext device uart" on serial port 1.
int hal_extuart_write(const uint8_t *data, int len);
int hal_extuart_write_framed(const uint8_t *data, int len);
int hal_extuart_read(uint8_t *dst, int len, int *count);

// Vision module on serial port 1. hal_intdev_read parses the bytes the port
// received this cycle (call it once per cycle) and copies the payload of a
// good frame (first `len` bytes, at most 20).
int hal_intdev_read(uint8_t *dst, int len);
int hal_intdev_write(const uint8_t *data, int len);

// IMU open step, also used by the IMU module to re-open the device; closes
// a descriptor that is still open first.
int hal_imu_open();

// Motor driver (slot 1): four outputs 0..1, the stop code and feedback.
int hal_motor_write(const float *out, int count);
// Six zero bytes: all motors off and the heater duty 0.
int hal_motor_write_off();
int hal_motor_send_code(uint8_t code);
int hal_motor_read_feedback(uint8_t *buf, int size);
