/*
 * Produces the stick command from two competing sources. Each update ages both sources, feeds the
 * cycle's radio bytes to the remote protocol and picks one set of sticks, then applies head-free
 * rotation, filtering, dead band and the mission gate in that order. The application's sticks
 * arrive separately through rc_set_app_sticks and wait in the shared state for the next update.
 * rc_init must run first, since it sets up the filters and the remote protocol.
 */
#include "input/rc.h"

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "core/uart.h"
#include "input/links.h"
#include "input/remote.h"
#include "sensing/hal.h"
#include "sensing/mathlib.h"

namespace {

constexpr float APP_TIMEOUT_S = 1.0f;
constexpr float REMOTE_TIMEOUT_S = 1.0f;
constexpr float FILTER_HZ = 12.0f;
constexpr float SAMPLE_HZ = 500.0f;
constexpr float DEAD_BAND = 0.05f;
constexpr float DEBUG_PERIOD_S = 0.5f;

struct rc_state_t {
    float app[4];
    float app_age;
    float remote_age;
    // valid is set by input from either source and cleared when both are lost; it makes the RC
    // LOST line print once per loss and not before any input.
    uint8_t app_active, remote_active, valid;
    uint8_t headfree;
    float headfree_ref;
    lpf2p_t lpf[3];
    StickCommand cmd;
    float fifth;  // the remote's fifth value in the DEBUG line
    float debug_timer;
};

rc_state_t g_rc;

float finite_or_zero(float v) {
    return std::isfinite(v) ? v : 0.0f;
}

void sources(float dt, float out[4]) {
    rc_state_t &g = g_rc;
    g.app_age += dt;
    if (g.app_age >= APP_TIMEOUT_S && g.app_active) {
        console_infof(MOD_RC, "RC QVLINK LOST\r\n");
        g.app_active = 0;
    }
    uint8_t bytes[UART_RX_SIZE];
    const int n = hal_rc_read(bytes, sizeof bytes);
    // Called even without bytes, because the remote's own timeouts advance with dt. Any known
    // message, sticks or command, keeps the remote active.
    if (remote_process(bytes, n > 0 ? n : 0, dt) > 0) {
        g.valid = 1;
        g.remote_active = 1;
        g.remote_age = 0.0f;
    } else {
        g.remote_age += dt;
        if (g.remote_age >= REMOTE_TIMEOUT_S && g.remote_active) {
            console_infof(MOD_RC, "RC REMOTE LOST\r\n");
            g.remote_active = 0;
        }
    }
    if (!g.app_active && !g.remote_active && g.valid) {
        g.valid = 0;
        console_errf(MOD_RC, "RC LOST\r\n");
    }
    if (g.remote_active) {
        remote_sticks(out);
    } else if (g.app_active) {
        std::memcpy(out, g.app, sizeof g.app);
    } else {
        std::memset(out, 0, 4 * sizeof(float));
    }
}

void headfree(float s[4]) {
    if (!g_rc.headfree) return;
    att_record_t a;
    input_links()->attitude(&a);
    // The reference is in degrees, like the yaw. At a difference of 90 degrees the cosine is 0 and
    // the sine 1, so roll takes the old pitch and pitch the negated old roll.
    const float d = deg_to_rad(a.yaw - g_rc.headfree_ref);
    const float c = std::cos(d), sn = std::sin(d);
    const float roll = s[0] * c + s[1] * sn;
    const float pitch = s[1] * c - s[0] * sn;
    // Written back only after both results exist, since each needs both old values.
    s[0] = roll;
    s[1] = pitch;
}

}  // namespace

float rc_dead_band(float v) {
    if (std::isnan(v)) return 0.0f;
    if (v > 1.0f) v = 1.0f;
    if (v < -1.0f) v = -1.0f;
    if (std::fabs(v) <= DEAD_BAND) return 0.0f;
    // Subtracting the band first avoids a step at its edge, and the division restores full scale:
    // 0.05 gives 0, 0.5 gives about 0.474 and 1 gives 1.
    return v > 0 ? (v - DEAD_BAND) / (1.0f - DEAD_BAND) : (v + DEAD_BAND) / (1.0f - DEAD_BAND);
}

int rc_init() {
    std::memset(&g_rc, 0, sizeof g_rc);
    // The coefficients assume 500 updates per second; dt does not enter the filters, so another
    // call rate would shift the 12 Hz cutoff.
    for (lpf2p_t &f : g_rc.lpf) lpf2p_set_cutoff(&f, SAMPLE_HZ, FILTER_HZ);
    g_rc.fifth = 10.0f;
    remote_reset();
    console_infof(MOD_RC, "init\r\n");
    return 1;
}

void rc_update(float dt) {
    rc_state_t &g = g_rc;
    float s[4];
    sources(dt, s);
    headfree(s);
    // Throttle, index 3, bypasses the filters.
    for (int i = 0; i < 3; i++) s[i] = lpf2p_apply(&g.lpf[i], s[i]);
    g.cmd.roll_unscaled = rc_dead_band(s[0]);
    g.cmd.pitch_unscaled = rc_dead_band(s[1]);
    g.cmd.yaw_unscaled = rc_dead_band(s[2]);
    g.cmd.throttle_unscaled = rc_dead_band(s[3]);
    // Scaling comes last so that the unscaled values still show the pilot's input during a
    // mission.
    const float scale = input_links()->mission_running() ? 0.0f : 1.0f;
    g.cmd.roll = g.cmd.roll_unscaled * scale;
    g.cmd.pitch = g.cmd.pitch_unscaled * scale;
    g.cmd.yaw = g.cmd.yaw_unscaled * scale;
    g.cmd.throttle = g.cmd.throttle_unscaled * scale;
    g.debug_timer += dt;
    if (g.debug_timer >= DEBUG_PERIOD_S) {
        g.debug_timer = 0.0f;
        if (console_debug_enabled(MOD_RC))
            console_debugf(MOD_RC, "%+3.3f,%+3.3f,%+3.3f,%+3.3f,%3.3f\r\n", g.cmd.roll, g.cmd.pitch,
                           g.cmd.yaw, g.cmd.throttle, g.fifth);
    }
}

void rc_get_command(StickCommand *out) {
    *out = g_rc.cmd;
}

// Values are not limited here; rc_dead_band constrains them later, after rotation and filtering.
void rc_set_app_sticks(float roll, float pitch, float yaw, float throttle) {
    rc_state_t &g = g_rc;
    // A NaN would stay in the filters for good.
    g.app[0] = finite_or_zero(roll);
    g.app[1] = finite_or_zero(pitch);
    g.app[2] = finite_or_zero(yaw);
    g.app[3] = finite_or_zero(throttle);
    g.valid = 1;
    g.app_active = 1;
    g.app_age = 0.0f;
}

void rc_set_headfree(int on) {
    g_rc.headfree = on ? 1 : 0;
    console_infof(MOD_RC, "headfree:%d\r\n", g_rc.headfree);
}

uint8_t rc_get_headfree() {
    return g_rc.headfree;
}

void rc_set_headfree_reference(float heading) {
    g_rc.headfree_ref = heading;
}

uint8_t rc_valid() {
    return g_rc.valid;
}

uint8_t rc_app_active() {
    return g_rc.app_active;
}

uint8_t rc_remote_active() {
    return g_rc.remote_active;
}
