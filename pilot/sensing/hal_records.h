// Record layouts of the sensor devices and their decoders. Pure functions on
// byte buffers: the device table (hal.cpp) reads the bytes, these turn them
// into values. Every decoder returns 1 for a usable sample and 0 for a
// record that is short, carries a zero or negative scale factor, or would
// give a non-finite value; on 0 the outputs are left untouched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sensing/mathlib.h"

// IMU sample as delivered by hal_imu_read: specific force (m/s^2), body
// rates (rad/s), chip temperature (deg C) and the two cutoffs (Hz) the
// attitude filter sizes its rate filters with.
struct imu_sample_t {
    vec3_t acc;
    vec3_t gyro;
    float temp;
    float cutoff_xy;
    float cutoff_z;
};

constexpr size_t IMU_RECORD_SIZE = 16;
constexpr float IMU_ACC_SCALE = 0.0023877679f;   // m/s^2 per count
constexpr float IMU_GYRO_SCALE = 0.0010651849f;  // rad/s per count

// Decodes one 16-byte record into `s`. Acceleration and rates are always
// replaced; temperature and cutoffs only for the chip types that define
// them (1, 2, 3), other types keep what `s` held.
int imu_decode(const uint8_t *rec, size_t len, imu_sample_t *s);

// Barometer records (40 bytes). Both give pressure in hPa and temperature in
// deg C; dps280 computes in double, spl06 in float.
constexpr size_t BARO_RECORD_SIZE = 40;
int dps280_decode(const uint8_t *rec, size_t len, float *pressure_hpa, float *temp_c);
int spl06_decode(const uint8_t *rec, size_t len, float *pressure_hpa, float *temp_c);

// Altitude above the ground reference p0 (both hPa), metres.
float baro_altitude(float pressure_hpa, float p0_hpa);

// Body of a flow message (after the type field), 28 bytes.
constexpr size_t FLOW_MSG_SIZE = 28;
struct flow_msg_t {
    float vel[2];
    float quality;  // 0..1
    uint16_t version;
    uint32_t word[2];  // carried, not used
};
int flow_decode(const uint8_t *body, size_t len, flow_msg_t *out);

// Vision module frames on serial port 1: 0xCD, 20 payload bytes, the 8-bit
// sum of the payload. The parser keeps its state across calls.
constexpr uint8_t INTDEV_HEAD = 0xCD;
constexpr size_t INTDEV_PAYLOAD = 20;
constexpr size_t INTDEV_TX_DATA_MAX = 10;
constexpr size_t INTDEV_TX_FRAME = 12;

struct intdev_parser_t {
    uint8_t state;  // 0 waiting for the head, 1 collecting, 2 expecting the check byte
    uint8_t index;
    uint8_t sum;
    uint8_t payload[INTDEV_PAYLOAD];
};

void intdev_parser_reset(intdev_parser_t *p);
// Feeds one byte; returns 1 when it completed a good frame (the payload is
// then in p->payload until the next frame starts).
int intdev_parser_feed(intdev_parser_t *p, uint8_t byte);
// Builds the 12-byte frame for up to 10 data bytes; returns 0 (and builds
// nothing) for more.
int intdev_build_frame(const uint8_t *data, size_t len, uint8_t frame[INTDEV_TX_FRAME]);
