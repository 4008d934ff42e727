// qvlink telemetry payloads (messages 1/0 to 1/10): the values they carry
// and their byte layouts.
//
// Pure code. qvlink_telemetry_encode writes one payload from a filled
// qvlink_telemetry_t; the module that gathers the values from the rest of
// the system is qvlink_sources.cpp. Floating-point values that go into
// integer fields are scaled, truncated toward zero and saturated to the
// field's range; NaN gives 0. The layouts never change with the values.
#pragma once

#include <cstdint>

constexpr int QVLINK_STREAM_COUNT = 11;

// Payload length of telemetry message 1/id (0 for an id outside 0-10).
int qvlink_telemetry_length(int id);

struct qvlink_telemetry_t {
    // 1/0
    float roll, pitch, yaw;  // degrees
    float vel[3];            // m/s, navigation snapshot
    float pos[2];            // m, navigation snapshot
    float height;            // m
    uint8_t mode;            // flight mode
    float batt_percent;      // 0-100
    float batt_voltage;      // V
    uint8_t headfree;
    uint8_t armed;
    float loc_x, loc_y;  // positioning system, m
    uint8_t axis_type;   // selected motor group
    // 1/1
    double lat, lon;
    float eph;
    uint8_t satellites, fix;
    // 1/2
    float flow_vel[2];  // body frame, m/s
    float flow_quality;
    // 1/3
    uint8_t imu_status, mag_status, baro_status;
    uint8_t gps_never;  // no GPS message ever decoded
    uint8_t flow_lost;  // no optical-flow sample for 5 s
    // 1/4
    float acc_calib_percent, mag_calib_percent;
    // 1/5
    uint8_t vision[16];
    // 1/7, 1/8, 1/10
    uint8_t mission_running;
    float mission_time;  // s
    uint16_t mission_items, task_index;
    uint8_t task_type;
    float link_height;  // m, the 1/8 height (range finder or positioning)
    uint16_t mission_checksum;
    uint32_t device_id;
    float mission_clock;  // s
    uint8_t uwb2_status;  // second positioning module (255: not probed)
};

// Writes payload 1/id into `out` (at least 53 bytes); returns its length,
// 0 for an unknown id.
int qvlink_telemetry_encode(int id, const qvlink_telemetry_t &t, uint8_t *out);

// Saturating conversions used by the integer fields.
uint8_t qvlink_sat_u8(float v);
int8_t qvlink_sat_i8(float v);
int16_t qvlink_sat_i16(float v);
uint16_t qvlink_sat_u16(float v);
uint32_t qvlink_sat_u32(float v);
