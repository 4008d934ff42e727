/*
 * Turns barometer readings into height above the first valid sample, a smoothed height and a
 * vertical speed. baro_update does the work once per cycle on one static record, and the getters
 * only read it. Two timers judge the sensor: since_data restarts on any answer and feeds
 * baro_status, since_valid restarts only on a valid one and feeds baro_unusable.
 */
#include "sensing/baro.h"

#include <cstdint>
#include <cstring>

#include "core/console.h"
#include "sensing/hal.h"
#include "sensing/mathlib.h"

namespace {

constexpr int RING = 20;
constexpr float TIMEOUT = 0.5f;

struct baro_state {
    float ground;
    uint8_t ground_set, failed, new_sample;
    float alt, altf, vel, velf, vsd;
    float pressure, temp;
    float ring[RING];
    int ring_i;
    float since_sample, since_valid, since_data;
    float debug_timer;
};

baro_state b;

}  // namespace

int baro_init() {
    std::memset(&b, 0, sizeof b);
    console_infof(MOD_BARO, "init\r\n");
    return 1;
}

void baro_update(float dt) {
    // Grows on every cycle and is cleared only by a valid sample, so the speed below is divided by
    // the whole gap, skipped cycles included.
    b.since_sample += dt;
    float p = 0.0f, alt = 0.0f, t = 0.0f;
    int valid = 0;
    if (hal_baro_read(dt, &p, &alt, &t, &valid)) {
        b.pressure = p;
        b.temp = t;
        if (valid) {
            if (!b.ground_set) {
                b.ground = alt;
                b.ground_set = 1;
                console_infof(MOD_BARO, "ground:%3.3f\r\n", b.ground);
            }
            b.alt = alt - b.ground;
            // From rest, a 1 m step after 0.02 s gives altf 0.3, vel 0.3 / 0.02 = 15 m/s and velf
            // about 3 m/s.
            const float altf = 0.3f * b.alt + 0.7f * b.altf;
            b.vel = (altf - b.altf) / b.since_sample;
            b.altf = altf;
            b.velf = 0.19999999f * b.vel + 0.8f * b.velf;
            b.ring[b.ring_i] = b.velf;
            b.ring_i = (b.ring_i + 1) % RING;
            // The ring starts as zeros, which count in the variance until 20 valid samples have
            // come in.
            b.vsd = window_variance(b.ring, RING);
            b.since_sample = 0.0f;
            b.since_valid = 0.0f;
            b.new_sample = 1;
        } else {
            b.new_sample = 0;
            b.since_valid += dt;
        }
        b.since_data = 0.0f;
    } else {
        b.new_sample = 0;
        b.since_data += dt;
        b.since_valid += dt;
    }
    if (console_debug_enabled(MOD_BARO)) {
        b.debug_timer += dt;
        if (b.debug_timer >= 0.2f) {
            b.debug_timer = 0.0f;
            console_debugf(MOD_BARO, "alt:%+3.3f pres:%3.1f temp:%3.1f\r\n", b.alt, b.pressure,
                           b.temp);
        }
    }
}

float baro_alt() {
    return b.alt;
}
float baro_altf() {
    return b.altf;
}
float baro_vel() {
    return b.vel;
}
float baro_velf() {
    return b.velf;
}
float baro_vsd() {
    return b.vsd;
}
float baro_pressure() {
    return b.pressure;
}
float baro_temp() {
    return b.temp;
}
int baro_new_sample() {
    return b.new_sample;
}

BaroStatus baro_status() {
    if (b.since_data >= TIMEOUT) return BARO_STATUS_STALE;
    if (!b.ground_set) return BARO_STATUS_NO_GROUND;
    if (b.failed) return BARO_STATUS_FAILED;
    return BARO_STATUS_HEALTHY;
}

int baro_unusable() {
    // A sensor that keeps answering with invalid samples becomes unusable here after 0.5 s,
    // although baro_status does not call it stale.
    return b.since_valid >= TIMEOUT ? 1 : b.failed;
}
void baro_mark_failed() {
    // Latched: only baro_init clears it.
    b.failed = 1;
}
float baro_age() {
    return b.since_valid;
}
