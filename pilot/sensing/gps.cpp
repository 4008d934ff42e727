/*
 * Polls for a GPS solution once per cycle and keeps the last one with its age in a static record,
 * which the getters expose.
 */
#include "sensing/gps.h"

#include <cstring>

#include "core/console.h"
#include "sensing/hal.h"

namespace {

struct GpsState {
    gps_sample rec;
    uint8_t new_solution;
    uint8_t ever;
    float age;
};

GpsState g_gps;

}  // namespace

int gps_init() {
    std::memset(&g_gps, 0, sizeof g_gps);
    console_infof(MOD_GPS, "init\r\n");
    return 1;
}

void gps_update(float dt) {
    // The read works on a copy, stored only when a solution is reported, so a failed read cannot
    // alter the record.
    gps_sample s = g_gps.rec;
    if (hal_gps_read(dt, &s)) {
        g_gps.rec = s;
        g_gps.new_solution = 1;
        g_gps.ever = 1;
        g_gps.age = 0.0f;
        // Cleared after the copy above, which would otherwise bring in the age held in s.
        g_gps.rec.age = 0.0f;
        if (console_debug_enabled(MOD_GPS))
            console_debugf(MOD_GPS, "fix:%d num:%d eph:%3.3f %3.3f(%3.3f,%3.3f)(%lf,%lf)\r\n",
                           s.fix, s.num_sv, static_cast<double>(s.eph), static_cast<double>(s.epv),
                           static_cast<double>(s.vn), static_cast<double>(s.ve), s.lat, s.lon);
    } else {
        g_gps.new_solution = 0;
        g_gps.age += dt;
        g_gps.rec.age += dt;
    }
}

int gps_get(gps_sample *dst) {
    *dst = g_gps.rec;
    return g_gps.new_solution;
}

int gps_new() {
    return g_gps.new_solution;
}

int gps_stale() {
    // The age starts at 0 in gps_init, so gps_ever is what tells whether a solution has come at
    // all.
    return g_gps.age >= GPS_STALE_S ? 1 : 0;
}

float gps_age() {
    return g_gps.age;
}

int gps_ever() {
    return g_gps.ever;
}

const gps_sample *gps_record() {
    // Points at the live record, which the next gps_update changes; gps_get gives a stable copy.
    return &g_gps.rec;
}
