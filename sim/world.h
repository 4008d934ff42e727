// The simulated world shared by the simulator's threads: the vehicle's true
// state (written by the physics thread), what pilot last commanded through
// the motor driver, the scenario's switches, and what pilot reported back.
// One priority-inheriting mutex guards it; every holder copies in or out
// and lets go at once.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "common/mutex_guard.h"
#include "physics.h"
#include "radio_peer.h"
#include "records.h"
#include "scenario.h"

namespace sim {

constexpr int kSensorCount = 5;

struct Truth {
    PhysicsState s;
    double roll = 0, pitch = 0, yaw = 0;  // degrees
    double imu_temp = 25.0;               // degC of the IMU die
};

struct World {
    pthread_mutex_t lock;

    Truth truth;

    // Motor driver: latest frame by output channel, heater duty byte, counts.
    double cmd[4] = {0, 0, 0, 0};
    int aux = 0;
    uint64_t frames = 0;          // motor frames written
    uint64_t nonzero_frames = 0;  // of which any output is above zero
    uint64_t code_frames = 0;
    int last_code = -1;
    uint64_t bad_writes = 0;

    // Scenario switches.
    bool cut[kSensorCount] = {false, false, false, false, false};
    double cut_until[kSensorCount] = {-1, -1, -1, -1, -1};
    bool remote_on = true;
    double accel_error = 0;  // m/s^2 added to the accelerometer's body z
    double sticks[4] = {0, 0, 0, 0};
    int key = 0, subcode = 0;
    int key_seq = 0;      // bumped on every key press
    RadioSwitches radio;  // commands, raw channels, range mode, raw bytes

    // Sensor values last served (for the trace).
    double baro_pa = 0;
    double sonar_m = 0;
    double flow_rad[2] = {0, 0};
    int batt_raw = -1;  // battery count of the last sonar frame, -1 before one
    uint64_t imu_reads = 0, baro_reads = 0;

    // What pilot reported: telemetry on the radio link and its DEBUG lines.
    Telemetry telemetry;
    bool have_debug_att = false;
    double debug_att[3] = {0, 0, 0};
};

// Fixed constants of the simulated sensors.
struct SensorModel {
    double gyro_bias[3] = {0.004, -0.003, 0.002};  // rad/s, body axes
    double accel_bias[3] = {0.08, -0.06, 0.15};    // m/s^2, body axes
    double gyro_noise = 0.0008;                    // rad/s per sample
    double accel_noise = 0.02;                     // m/s^2 per sample
    double temp_noise = 0.002;                     // degC
    double baro_noise_pa = 1.0;
    double home_altitude = 50.0;  // m above sea level
    double ambient_c = 27.0;
    double heater_gain_c = 35.0;  // degC above ambient at full duty
    double thermal_tau = 6.0;     // s
};

struct WorldLock : common::MutexGuard {
    explicit WorldLock(World *w) : common::MutexGuard(w->lock) {}
};

void world_init(World *w);
void world_destroy(World *w);
// Seeds the sensor noise (before the devices are served).
void world_seed(uint32_t seed);

// The character devices, as the FUSE server serves them. Each returns the
// number of bytes produced or consumed (0: nothing, e.g. a cut sensor).
size_t world_read_imu(World *w, uint8_t *out, size_t size);
size_t world_read_baro(World *w, uint8_t *out, size_t size);
size_t world_read_motor_feedback(World *w, uint8_t *out, size_t size);
size_t world_write_motor(World *w, const uint8_t *data, size_t size);

// Advances the IMU die temperature by dt with the current heater duty.
void world_thermal_step(double *temp_c, int aux, double dt);

extern SensorModel g_sensor_model;

}  // namespace sim
