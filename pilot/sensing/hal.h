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

// What a driver serves, one small record per device kind. A driver points
// at the records of the kinds it is (null for the others); within a record
// an operation it does not have is null.
struct hal_imu_ops {
    int (*read)(float dt, imu_sample_t *s) = nullptr;
};
struct hal_baro_ops {
    int (*read)(float dt, float *pressure_hpa, float *alt_m, float *temp_c, int *valid) = nullptr;
};
struct hal_mag_ops {
    int (*read)(float dt, vec3_t *field) = nullptr;
};
struct hal_flow_ops {
    int (*read)(float dt, float vel[2], float *quality, int *version) = nullptr;
    int (*aux_read)(float dt, float out[2], int *aux) = nullptr;
};
struct hal_range_ops {
    int (*read)(float dt, float *range_m, int *status, int *valid) = nullptr;
};
struct hal_pos_ops {
    int (*read)(float dt, loc_sample *s) = nullptr;
};
struct hal_gps_ops {
    int (*read)(float dt, gps_sample *s) = nullptr;
};
struct hal_batt_ops {
    int (*voltage_read)(uint16_t *raw) = nullptr;
    int (*status_read)(float dt, int *status) = nullptr;
};
struct hal_heater_ops {
    int (*set)(float duty) = nullptr;
};
struct hal_rc_ops {
    int (*read)(uint8_t *dst, int len) = nullptr;
    int (*write)(const uint8_t *data, int len) = nullptr;
};

// One driver: its open step and the kinds it serves. Drivers of other
// modules (the radio link of slot 8, the UWB module of slot 11) are plugged
// in with hal_set_driver before hal_init. Written with designated
// initialisers, naming only what the driver has:
//
//   const hal_range_ops LINK_RANGE = {.read = link_range};
//   const hal_driver_t LINK = {.open = link_open, .range = &LINK_RANGE};
struct hal_driver_t {
    int (*open)() = nullptr;
    const hal_imu_ops *imu = nullptr;
    const hal_baro_ops *baro = nullptr;
    const hal_mag_ops *mag = nullptr;
    const hal_flow_ops *flow = nullptr;
    const hal_range_ops *range = nullptr;
    const hal_pos_ops *pos = nullptr;
    const hal_gps_ops *gps = nullptr;
    const hal_batt_ops *batt = nullptr;
    const hal_heater_ops *heater = nullptr;
    const hal_rc_ops *rc = nullptr;
};

// Replaces the driver of a slot (before hal_init). Returns 0 for a bad slot.
int hal_set_driver(int slot, const hal_driver_t *driver);
const hal_driver_t *hal_get_driver(int slot);

// Opens the serial ports, then probes slots 0..13, 16, 20 and 21 in order.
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

// UWB receiver (slot 11). hal_uwb_feed parses `count` bytes (count < 0:
// the bytes serial port 0 received this cycle) and fills `s` from the last
// good frame; 1 when one was found. hal_uwb_raw: the raw x, y, z and second
// triple of the last frame that passed the checks, the filtered position
// and the velocity.
int hal_uwb_feed(float dt, const uint8_t *bytes, int count, loc_sample *s);
void hal_uwb_raw(float raw[6], float filtered[3], float vel[3]);

// IMU open step, also used by the IMU module to re-open the device; closes
// a descriptor that is still open first.
int hal_imu_open();

// Motor driver (slot 1): four outputs 0..1, the stop code and feedback.
int hal_motor_write(const float *out, int count);
// Six zero bytes: all motors off and the heater duty 0.
int hal_motor_write_off();
int hal_motor_send_code(uint8_t code);
int hal_motor_read_feedback(uint8_t *buf, int size);
