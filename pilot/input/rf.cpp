/*
 * Keeps the latest range reading in one shared record and answers queries from it. Each rf_update
 * ages the record by dt, then asks the device table for a reading; a fresh one goes through
 * sample, which needs a valid attitude. The accessors just read the record, so their answers
 * change only through rf_init and rf_update.
 */
#include "input/rf.h"

#include <cstring>

#include "core/console.h"
#include "input/links.h"
#include "sensing/hal.h"

namespace {

constexpr float RANGE_MIN = 0.03f;
constexpr float RANGE_MAX = 9.0f;
constexpr float TILT_MIN = 0.75f;
constexpr float STALE_S = 0.1f;
constexpr float DEBUG_PERIOD_S = 0.2f;

struct rf_state_t {
    uint8_t valid;
    float tilt;
    float range;  // vertical
    float rate;
    float last_raw;
    int quality;
    float sample_age;
    float valid_age;
    float debug_timer;
};

rf_state_t g_rf;

void sample(float raw, int quality) {
    rf_state_t &g = g_rf;
    att_record_t a;
    // Returning before sample_age is cleared makes rf_stale count a reading without attitude as
    // missing; range and rate keep their earlier values.
    input_links()->attitude(&a);
    if (!a.valid) {
        g.valid = 0;
        return;
    }
    g.tilt = a.R.m[2][2];
    g.range = g.tilt * raw;
    // The divisor includes the dt rf_update has just added: 1.00 m to 1.02 m over 0.02 s gives 1
    // m/s.
    g.rate = (raw - g.last_raw) / g.sample_age;
    g.last_raw = raw;
    g.sample_age = 0.0f;
    g.quality = quality;
    g.valid = raw >= RANGE_MIN && raw <= RANGE_MAX && g.tilt >= TILT_MIN;
    if (g.valid) g.valid_age = 0.0f;
}

}  // namespace

int rf_init() {
    std::memset(&g_rf, 0, sizeof g_rf);
    // Starting both ages at the limit makes rf_stale and rf_lost report 1 until a sample arrives.
    g_rf.sample_age = STALE_S;
    g_rf.valid_age = STALE_S;
    console_infof(MOD_RF, "init\r\n");
    return 1;
}

void rf_update(float dt) {
    rf_state_t &g = g_rf;
    g.sample_age += dt;
    g.valid_age += dt;
    float raw = 0.0f;
    int status = 0, fresh = 0;
    if (hal_range_read(dt, &raw, &status, &fresh)) {
        if (fresh)
            sample(raw, status);
        else
            g.valid = 0;
    } else {
        g.valid = 0;
    }
    g.debug_timer += dt;
    if (g.debug_timer >= DEBUG_PERIOD_S) {
        g.debug_timer = 0.0f;
        if (console_debug_enabled(MOD_RF)) console_debugf(MOD_RF, "range:%3.3f\r\n", g.range);
    }
}

uint8_t rf_valid() {
    return g_rf.valid;
}
float rf_range() {
    return g_rf.range;
}
float rf_rate() {
    return g_rf.rate;
}
float rf_tilt_factor() {
    return g_rf.tilt;
}
int rf_quality() {
    return g_rf.quality;
}
int rf_stale() {
    return g_rf.sample_age >= STALE_S;
}
int rf_lost() {
    return g_rf.valid_age >= STALE_S;
}
float rf_valid_age() {
    return g_rf.valid_age;
}
