// Device semantics of the simulated peripherals; see world.h.
#include "world.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

namespace sim {

SensorModel g_sensor_model;

namespace {

// The sensor noise: one seeded generator, drawn from only by the FUSE
// thread, so that a run in lockstep draws the same numbers in the same order.
std::mt19937 g_gen(12345u);

std::mt19937 &rng() {
    return g_gen;
}

double noise(double sigma) {
    std::normal_distribution<double> d(0.0, sigma);
    return d(rng());
}

}  // namespace

void world_init(World *w) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&w->lock, &a);
    pthread_mutexattr_destroy(&a);
    w->truth.imu_temp = g_sensor_model.ambient_c;
}

void world_seed(uint32_t seed) {
    g_gen.seed(seed);
}

void world_destroy(World *w) {
    pthread_mutex_destroy(&w->lock);
}

void world_thermal_step(double *temp_c, int aux, double dt) {
    const SensorModel &m = g_sensor_model;
    const double duty = std::clamp(aux, 0, 249) / 249.0;
    const double target = m.ambient_c + m.heater_gain_c * duty;
    *temp_c += (target - *temp_c) * (1.0 - std::exp(-dt / m.thermal_tau));
}

size_t world_read_imu(World *w, uint8_t *out, size_t size) {
    Vec3 f, g;
    double temp;
    {
        WorldLock l(w);
        if (w->cut[static_cast<int>(Sensor::Imu)]) return 0;
        f = w->truth.s.specific_force;
        f.z += w->accel_error;
        g = w->truth.s.omega;
        temp = w->truth.imu_temp;
        w->imu_reads++;
    }
    const SensorModel &m = g_sensor_model;
    const double a[3] = {f.x + m.accel_bias[0] + noise(m.accel_noise),
                         f.y + m.accel_bias[1] + noise(m.accel_noise),
                         f.z + m.accel_bias[2] + noise(m.accel_noise)};
    const double r[3] = {g.x + m.gyro_bias[0] + noise(m.gyro_noise),
                         g.y + m.gyro_bias[1] + noise(m.gyro_noise),
                         g.z + m.gyro_bias[2] + noise(m.gyro_noise)};
    uint8_t rec[kImuRecord];
    imu_encode(a, r, temp + noise(m.temp_noise), rec);
    const size_t n = std::min(size, kImuRecord);
    std::memcpy(out, rec, n);
    return n;
}

size_t world_read_baro(World *w, uint8_t *out, size_t size) {
    double alt, temp;
    {
        WorldLock l(w);
        if (w->cut[static_cast<int>(Sensor::Baro)]) return 0;
        alt = -w->truth.s.pos.z;
        temp = w->truth.imu_temp + 2.0;  // the chip sits near the warm IMU
    }
    const SensorModel &m = g_sensor_model;
    const double pa = standard_pressure(m.home_altitude + alt) + noise(m.baro_noise_pa);
    uint8_t rec[kBaroRecord];
    dps280_encode(pa, temp, rec);
    double served_hpa = 0, served_c = 0;  // what the record says, after its rounding
    dps280_decode(rec, &served_hpa, &served_c);
    {
        WorldLock l(w);
        w->baro_pa = served_hpa * 100.0;
        w->baro_reads++;
    }
    const size_t n = std::min(size, kBaroRecord);
    std::memcpy(out, rec, n);
    return n;
}

size_t world_read_motor_feedback(World *w, uint8_t *out, size_t size) {
    // The driver reports each motor's speed as its output x 250; a 6-byte
    // block leads with two status bytes (0: running normally).
    uint8_t fb[6] = {};
    {
        WorldLock l(w);
        for (int i = 0; i < kMotors; i++) {
            const int ch = kFrame[i].channel;
            fb[2 + ch] =
                static_cast<uint8_t>(std::lround(std::clamp(w->truth.s.motor[i], 0.0, 1.0) * 250));
        }
    }
    if (size < 6) {
        const size_t n = std::min<size_t>(size, 4);
        std::memcpy(out, fb + 2, n);
        return n;
    }
    std::memcpy(out, fb, 6);
    return 6;
}

size_t world_write_motor(World *w, const uint8_t *data, size_t size) {
    WorldLock l(w);
    if (size != kMotorFrame) {
        w->bad_writes++;
        return size;  // taken, but not a frame the driver acts on
    }
    MotorFrame f;
    if (!motor_frame_decode(data, &f)) {
        w->bad_writes++;
        return size;
    }
    if (f.is_code) {
        w->code_frames++;
        w->last_code = f.code;
        return size;
    }
    bool any = false;
    for (int k = 0; k < 4; k++) {
        w->cmd[k] = std::min(f.out[k], 1.0);
        any = any || f.out[k] > 0;
    }
    w->aux = f.aux;
    w->frames++;
    if (any) w->nonzero_frames++;
    return size;
}

}  // namespace sim
