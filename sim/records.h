// The byte records the simulated peripherals exchange with pilot: the IMU's
// 16-byte sample, the DPS280's 40-byte record, the motor driver's 6-byte
// frames, the radio co-processor's 16-byte serial frames and the optical
// flow message. Plain functions on byte arrays, no state except the
// telemetry parser record.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sim {

// ---- IMU (/dev/icm_imu) ------------------------------------------------
constexpr double kImuAccelLsb = 0.0023877679;  // m/s^2 per count
constexpr double kImuGyroLsb = 0.0010651849;   // rad/s per count
constexpr int kImuChipType = 3;                // temperature = raw / 132.48 + 25
constexpr size_t kImuRecord = 16;

// Body-frame specific force (m/s^2) and rates (rad/s) to the chip's axes
// (mounting rotation 6: chip = (-x, y, -z) of the body), little-endian counts.
void imu_encode(const double accel_body[3], const double gyro_body[3], double temp_c,
                uint8_t out[kImuRecord]);

// ---- Barometer (/dev/dps280) -------------------------------------------
constexpr size_t kBaroRecord = 40;

// International standard atmosphere: pressure (Pa) at an altitude (m).
double standard_pressure(double alt_m);
double standard_altitude(double pressure_pa);

// Fills a record whose compensated pressure and temperature are the given
// values (raw values found by inverting the chip's compensation with fixed
// coefficients).
void dps280_encode(double pressure_pa, double temp_c, uint8_t out[kBaroRecord]);
// The chip's compensation, as the reader applies it: pressure in hPa.
void dps280_decode(const uint8_t rec[kBaroRecord], double *pressure_hpa, double *temp_c);

// ---- Motor driver (/dev/STM8s) -----------------------------------------
constexpr size_t kMotorFrame = 6;

struct MotorFrame {
    bool is_code = false;  // FF FF FF FF code FF
    int code = 0;
    double out[4] = {0, 0, 0, 0};  // by output channel, 0..1.023
    int aux = 0;                   // heater duty byte, 0..249
};

// Decodes one 6-byte frame; false when it is neither a motor nor a code frame.
bool motor_frame_decode(const uint8_t f[kMotorFrame], MotorFrame *out);
// The frame pilot would write for these outputs (for tests).
void motor_frame_encode(const double out[4], int aux, uint8_t f[kMotorFrame]);

// ---- Radio co-processor (/dev/ttyS2) -----------------------------------
constexpr size_t kRadioFrame = 16;
constexpr uint8_t kRadioTagOwn = 0xFB;     // messages of the co-processor itself
constexpr double kBattLsb = 0.0088623045;  // V per count of the battery reading

void radio_frame(uint8_t tag, const uint8_t payload[12], uint8_t out[kRadioFrame]);
// Id 5: sonar range (m) with quality, and the battery reading.
void radio_sonar_battery(double range_m, int quality, double batt_volts, uint8_t out[kRadioFrame]);
// The battery count the co-processor reports for a pack voltage.
unsigned radio_batt_count(double batt_volts);
// Id 1: remote sticks (-1..1: roll, pitch, yaw, throttle), key and sub-code,
// relayed with the remote's sequence number.
void radio_remote(int seq, const double sticks[4], int key, int subcode, uint8_t out[kRadioFrame]);

// Frames pilot sends back (FC FC type data[12] sum).
struct Telemetry {
    bool have_attitude = false;
    double roll = 0, pitch = 0, heading = 0;  // degrees
    int battery_level = 0;
    int mode = 0;
    int frames = 0;  // good frames seen
    int bad = 0;     // checksum failures
};

struct TelemetryParser {
    uint8_t buf[kRadioFrame];
    size_t have = 0;
};

void telemetry_feed(TelemetryParser *p, Telemetry *t, const uint8_t *data, size_t n);

// ---- Optical flow (System V queue 1234) --------------------------------
constexpr int kFlowQueueKey = 1234;
constexpr size_t kFlowBody = 28;
constexpr double kFlowLsb = 0.0015;  // rad/s per unit after pilot's rotation

struct FlowMessage {
    long type;
    uint8_t body[kFlowBody];
};

// Flow as the downward camera sees it: body velocity over the height (rad/s)
// plus the body rates, in the sender's axes.
void flow_encode(double vx_body, double vy_body, double height, double rate_x, double rate_y,
                 int quality_pct, FlowMessage *msg);

}  // namespace sim
