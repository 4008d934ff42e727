/*
 * Reads the magnetometer, removes the stored offset and runs the calibration that finds it.
 * mag_update drives a state machine that advances only when a sample arrives: a request sets
 * START, the next sample opens COLLECTING, and a full buffer triggers the sphere fit and the
 * return to NORMAL. Parameters are bound to g_store, while corrections use the copy in g_mag.work,
 * loaded at init and after a successful fit. mag_status condenses sample age, state and the stored
 * calibration flag into one value.
 */
#include "sensing/mag.h"

#include <cmath>

#include "core/console.h"
#include "core/param.h"
#include "sensing/hal.h"
#include "sensing/imu.h"
#include "sensing/mag_fit.h"

namespace {

constexpr float ROTATION_RATE = 1.0f;   // rad/s
constexpr float ROTATION_DWELL = 1.0f;  // s
constexpr int CHECK_COUNT = 100;

struct Stored {
    float offset[3];
    float radius;
    float calib_status;
};

struct MagModule {
    vec3_t v;  // published
    vec3_t raw;
    float work[3];
    uint8_t new_sample;
    uint8_t state;
    int count;
    uint8_t horiz_done, vert_done;
    float dwell;
    int check_n, check_good;
    uint8_t check_done;
    float check_result;
    float age;  // since the last sample
    float health_t, health_acc;
    float debug_t;
};

// Kept outside g_mag, so a replaced source survives mag_init.
vec3_t (*g_rate_source)() = imu_gyro;

Stored g_store = {{0, 0, 0}, 468.0f, 0.0f};
MagModule g_mag;
// The calibration samples (see mag.h).
float g_bx[MAG_CALIB_SAMPLES], g_by[MAG_CALIB_SAMPLES], g_bz[MAG_CALIB_SAMPLES];

float norm(const vec3_t &v) {
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

bool vector_good(const vec3_t &v) {
    // The magnitude of the product: an odd number of negative offsets is as
    // good as an even one.
    const float prod = g_store.offset[0] * g_store.offset[1] * g_store.offset[2] * g_store.radius;
    // An offset of exactly 0 on one axis makes the product 0, so an uncalibrated store fails here
    // before the radius is used. Written as a negated comparison, the test also rejects NaN.
    if (!(std::fabs(prod) >= 1e-8f)) return false;
    // With the default radius of 468, magnitudes from about 328 to 608 pass.
    return std::fabs(norm(v) / g_store.radius - 1.0f) <= 0.3f;
}

void post_check(const vec3_t &v) {
    if (g_mag.check_done) return;
    // Without a completed vertical turn since init there is no calibration to judge, so the check
    // closes with no result.
    if (!g_mag.vert_done) {
        g_mag.check_done = 1;
        return;
    }
    g_mag.check_n++;
    if (vector_good(v)) g_mag.check_good++;
    if (g_mag.check_n >= CHECK_COUNT) {
        g_mag.check_result = 100.0f * static_cast<float>(g_mag.check_good) / CHECK_COUNT;
        console_infof(MOD_MAG, "[CALIB]check_cnt done\r\n");
        console_infof(MOD_MAG, "[CALIB]mag calibcheck done\r\n");
        console_infof(MOD_MAG, "[CALIB]mag calib check result %f\r\n",
                      static_cast<double>(g_mag.check_result));
        g_mag.check_done = 1;
    }
}

// Tracks the two turns of the calibration, first about z, then about x. The dwell adds up all time
// above the rate and isn't reset by a pause, so two turns of 0.6 s complete a stage. It doesn't
// decide when collection ends; the sample count does.
void rotation_progress(float dt) {
    const vec3_t g = g_rate_source();
    if (!g_mag.horiz_done) {
        if (std::fabs(g.z) > ROTATION_RATE) g_mag.dwell += dt;
        if (g_mag.dwell > ROTATION_DWELL) {
            console_infof(MOD_MAG, "[CALIB] Horizon calib done\r\n");
            g_mag.horiz_done = 1;
            g_mag.dwell = 0.0f;
        }
    } else if (!g_mag.vert_done) {
        if (std::fabs(g.x) > ROTATION_RATE) g_mag.dwell += dt;
        if (g_mag.dwell > ROTATION_DWELL) {
            console_infof(MOD_MAG, "[CALIB] Vertical calib done\r\n");
            g_mag.vert_done = 1;
            g_mag.dwell = 0.0f;
        }
    }
}

void finish_calibration() {
    float c[3], r;
    // Set before the fit so that a failure also leaves COLLECTING. The stored parameters and the
    // offsets in use then stay as they were.
    g_mag.state = MAG_STATE_NORMAL;
    if (!mag_sphere_fit(g_bx, g_by, g_bz, MAG_CALIB_SAMPLES, c, &r)) {
        console_infof(MOD_MAG, "mag calibration failed\r\n");
        g_mag.count = 0;
        return;
    }
    param_calib_set("MAG_OFFSET_X", c[0]);
    param_calib_set("MAG_OFFSET_Y", c[1]);
    param_calib_set("MAG_OFFSET_Z", c[2]);
    param_calib_set("MAG_RADIUS", r);
    param_calib_save();
    // The status is raised only after the offsets and radius have been saved, so an interruption
    // between the two saves can't leave it newly set beside old values.
    param_calib_set("MAG_CALIB_STATUS", 1.0f);
    param_calib_save();
    // Reloads from g_store, not from c, so this relies on param_calib_set having updated the
    // variables bound in mag_register.
    for (int k = 0; k < 3; k++) g_mag.work[k] = g_store.offset[k];
    g_mag.check_n = g_mag.check_good = 0;
    g_mag.check_done = 0;
    console_infof(MOD_MAG, "mag offset:%4.4f,%4.4f,%4.4f radius:%4.4f\r\n",
                  static_cast<double>(c[0]), static_cast<double>(c[1]), static_cast<double>(c[2]),
                  static_cast<double>(r));
}

}  // namespace

int mag_register() {
    param_calib_create("MAG_OFFSET_X", 0.0f, &g_store.offset[0]);
    param_calib_create("MAG_OFFSET_Y", 0.0f, &g_store.offset[1]);
    param_calib_create("MAG_OFFSET_Z", 0.0f, &g_store.offset[2]);
    param_calib_create("MAG_RADIUS", 468.0f, &g_store.radius);
    param_calib_create("MAG_CALIB_STATUS", 0.0f, &g_store.calib_status);
    return 1;
}

int mag_init() {
    g_mag = MagModule{};
    // Takes whatever g_store holds now, so stored offsets must be loaded before this call.
    for (int k = 0; k < 3; k++) g_mag.work[k] = g_store.offset[k];
    g_mag.age = MAG_STALE_S;  // stale until the first sample
    console_infof(MOD_MAG, "init rotate:%d\r\n", static_cast<int>(MAG_ROTATION));
    console_infof(MOD_MAG, "mag offset:%4.4f,%4.4f,%4.4f\r\n", static_cast<double>(g_mag.work[0]),
                  static_cast<double>(g_mag.work[1]), static_cast<double>(g_mag.work[2]));
    return 1;
}

void mag_update(float dt) {
    g_mag.health_t += dt;
    vec3_t raw;
    if (!hal_mag_read(dt, &raw)) {
        g_mag.new_sample = 0;
        g_mag.age += dt;
    } else {
        g_mag.raw = raw;
        vec3_t v = raw;
        sensor_rotate(&v, MAG_ROTATION);
        switch (g_mag.state) {
            case MAG_STATE_NORMAL:
                v.x -= g_mag.work[0];
                v.y -= g_mag.work[1];
                v.z -= g_mag.work[2];
                post_check(v);
                break;
            case MAG_STATE_COLLECTING:
                rotation_progress(dt);
                // These samples are rotated but not offset-corrected, because the fit has to find
                // the full offset of the sphere's centre.
                if (g_mag.count < MAG_CALIB_SAMPLES) {
                    g_bx[g_mag.count] = v.x;
                    g_by[g_mag.count] = v.y;
                    g_bz[g_mag.count] = v.z;
                    g_mag.count++;
                }
                if (g_mag.count >= MAG_CALIB_SAMPLES) finish_calibration();
                break;
            // The vector is published without offset correction here, and samples alone don't end
            // this state; mag_calib_request or mag_init does.
            case MAG_STATE_DISTURBED:
                break;
            // The sample that starts a calibration isn't stored; it only clears the counters, and
            // collection begins with the next one.
            case MAG_STATE_START:
                g_mag.count = 0;
                g_mag.horiz_done = g_mag.vert_done = 0;
                g_mag.dwell = 0.0f;
                g_mag.state = MAG_STATE_COLLECTING;
                console_infof(MOD_MAG, "mag calibration started\r\n");
                break;
            default:
                g_mag.state = MAG_STATE_NORMAL;
                break;
        }
        g_mag.v = v;
        // Health: the raw magnitude against the radius every 0.1 s. The
        // accumulator starts over with every sample, so only a bad sample
        // after a gap of more than 2 s marks the field disturbed.
        if (g_mag.health_t >= 0.1f) {
            const float elapsed = g_mag.health_t;
            g_mag.health_t = 0.0f;
            if (std::fabs(norm(raw) / g_store.radius - 1.0f) <= 0.3f)
                g_mag.health_acc = std::fmax(0.0f, g_mag.health_acc - 0.2f * elapsed);
            else
                g_mag.health_acc += elapsed;
            if (g_mag.health_acc > 2.0f && g_mag.state == MAG_STATE_NORMAL) {
                g_mag.health_acc = 0.0f;
                g_mag.state = MAG_STATE_DISTURBED;
            }
        }
        g_mag.health_acc = 0.0f;
        g_mag.age = 0.0f;
        g_mag.new_sample = 1;
    }
    g_mag.debug_t += dt;
    if (g_mag.debug_t >= 0.2f) {
        g_mag.debug_t = 0.0f;
        if (console_debug_enabled(MOD_MAG))
            console_debugf(MOD_MAG, "mag:(%3.3f,%3.3f,%3.3f)\r\n", static_cast<double>(g_mag.v.x),
                           static_cast<double>(g_mag.v.y), static_cast<double>(g_mag.v.z));
    }
}

MagStatus mag_status() {
    // Age is tested first, so a silent sensor reads as stale even during a calibration.
    // CALIBRATING comes before the stored flag, so a first calibration isn't reported as
    // uncalibrated.
    if (g_mag.age >= MAG_STALE_S) return MAG_STATUS_STALE;
    if (g_mag.state == MAG_STATE_COLLECTING) return MAG_STATUS_CALIBRATING;
    if (g_mag.state == MAG_STATE_DISTURBED || g_store.calib_status == 0.0f)
        return MAG_STATUS_UNCALIBRATED;
    return MAG_STATUS_HEALTHY;
}

// The vector is copied in either case; the return value tells whether it arrived this cycle.
int mag_get(vec3_t *v) {
    *v = g_mag.v;
    return g_mag.new_sample;
}

int mag_new() {
    return g_mag.new_sample;
}

// Ignored while armed, as collecting would publish uncorrected vectors in flight. A stop discards
// the samples gathered so far but keeps the offsets in use, and it also ends the disturbed state.
void mag_calib_request(int start) {
    if (sensing_links()->armed()) return;
    g_mag.state = start ? MAG_STATE_START : MAG_STATE_NORMAL;
    if (!start) g_mag.count = 0;
}

uint8_t mag_calib_progress() {
    // The count never exceeds MAG_CALIB_SAMPLES, so the result fits 0 to 100. It stays at 100
    // after a successful fit until the next start or stop, and returns to 0 after a failed one.
    return static_cast<uint8_t>(g_mag.count * 100 / MAG_CALIB_SAMPLES);
}

int mag_state() {
    return g_mag.state;
}

float mag_age() {
    return g_mag.age;
}

int mag_check_done() {
    return g_mag.check_done;
}

void mag_set_rate_source(vec3_t (*rates)()) {
    // Null restores the gyro, so rotation_progress has a function to call.
    g_rate_source = rates ? rates : imu_gyro;
}

float mag_check_result() {
    return g_mag.check_result;
}
