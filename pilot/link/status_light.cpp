/*
 * Condenses link, RC, mode, image, flow, IMU, barometer and battery states into one word and
 * drives the light from its highest set bit. status_light_update is the clock: about twice a
 * second it runs evaluate, which stores the word and hands a pattern to status_light_set_pattern.
 * Steady patterns send their frame right there, while blinking ones only record themselves in
 * g_light and leave the frames to the phase timer later in the same update. A requested pattern
 * takes the same route, on a pass that did not evaluate.
 */
#include "link/status_light.h"

#include <cstring>

#include "flight/mode_gate.h"
#include "input/rc.h"
#include "link/qvlink.h"
#include "sensing/baro.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/hal.h"
#include "sensing/imu.h"
#include "sensing/intd.h"

namespace {

constexpr float BLINK_S = 0.5f;
constexpr float FAST_BLINK_S = 0.1f;

struct Light {
    float eval_t;
    float blink_t;
    int selected = -1;
    int blink;  // 7..10, 13..15 while blinking, else 0
    uint8_t phase;
    uint8_t last[10];
    bool sent_any;
    int request;  // 0 none, 1 pattern 0, 2 pattern 1
};

Light g_light;
uint32_t g_word;

void send(uint8_t c1, uint8_t c2, uint8_t c3) {
    const uint8_t f[10] = {3, c1, c2, c3, 6, 0, 0, 0, 0, 0};
    if (g_light.sent_any && std::memcmp(f, g_light.last, sizeof f) == 0) return;
    // A failed write returns before the copy, so the frame is not taken for a duplicate when it is
    // next asked for. A steady pattern is asked for on each evaluation while its bit stays
    // selected.
    if (!hal_intdev_write(f, sizeof f)) return;
    std::memcpy(g_light.last, f, sizeof f);
    g_light.sent_any = true;
}

// Channel masks of the two phases of a blinking pattern (bit 0: channel 1).
void phases(int pattern, int *on, int *off) {
    // Patterns 7 and 10 share their masks and differ only in the period chosen in
    // status_light_update.
    switch (pattern) {
        case 7:
        case 10:
            *on = 1, *off = 0;
            return;
        case 8:
            *on = 2, *off = 0;
            return;
        case 9:
            *on = 4, *off = 0;
            return;
        case 13:
            *on = 1, *off = 4;
            return;
        case 14:
            *on = 1, *off = 2;
            return;
        case 15:
            *on = 2, *off = 4;
            return;
        default:
            *on = *off = 0;
    }
}

void send_mask(int mask) {
    send(mask & 1 ? 255 : 0, mask & 2 ? 255 : 0, mask & 4 ? 255 : 0);
}

// Pattern 2 for bits 11 to 19 stops any blinking and leaves the last frame standing, so these bits
// hide 9 and 10 without showing a colour of their own.
int pattern_of_bit(int bit) {
    switch (bit) {
        case 9:
            return 6;
        case 10:
            return 5;
        case 20:
            return 9;
        case 23:
        case 24:
        case 25:
            return 14;
        case 28:
        case 29:
            return 15;
        case 30:
            return 10;
        default:
            return (bit >= 11 && bit <= 19) ? 2 : 0;
    }
}

// The bit position is the priority, so moving a state to another bit changes what wins. Bits 9, 10
// and 20 split the link and RC combinations between them: exactly one of the three is set, and the
// word is never 0.
uint32_t compute_word() {
    uint32_t w = 0;
    auto set = [&w](int bit, bool on) {
        if (on) w |= 1u << bit;
    };
    const bool online = qvlink_is_online() != 0;
    const bool rc = rc_app_active() || rc_remote_active();
    const int mode = mode_get();
    set(9, online && !rc);
    set(10, rc);
    set(11, mode == 3);
    set(12, mode == 4);
    set(13, mode == 2);
    set(14, mode == 12);
    set(15, mode == 11);
    set(16, mode == 6 && qvlink_mission_running());
    set(17, mode == 6 && !qvlink_mission_running());
    const int img = img_trans_state();
    set(18, img == 0);
    set(19, img == 1);
    set(20, !rc && !online);
    set(23, flow_stale() != 0);
    const int imu = imu_status();
    set(24, imu == 1);
    set(25, baro_status() == 1);
    set(28, imu == 4);
    set(29, imu == 5);
    set(30, batt_low_power() != 0);
    return w;
}

void evaluate() {
    g_word = compute_word();
    int bit = -1;
    for (int b = 31; b >= 1; b--) {
        if (g_word & (1u << b)) {
            bit = b;
            break;
        }
    }
    if (bit < 0) return;  // nothing set: nothing changes
    const bool changed = bit != g_light.selected;
    g_light.selected = bit;
    if (changed && (bit == 18 || bit == 19)) {
        status_light_set_pattern(2);
        return;
    }
    if (changed && (bit == 28 || bit == 29)) {
        status_light_set_pattern(15);
        return;
    }
    // Bits 18, 19, 28 and 29 act only on entry, so a requested pattern that replaced theirs stays
    // until another bit is selected. Other bits are re-applied here and override a request at the
    // next evaluation.
    if (!changed && (bit == 18 || bit == 19 || bit == 28 || bit == 29)) return;
    if (bit <= 8) return;
    status_light_set_pattern(pattern_of_bit(bit));
}

}  // namespace

void status_light_set_pattern(int pattern) {
    switch (pattern) {
        case 3:
            g_light.blink = 0;
            send(0, 0, 0);
            return;
        case 4:
        case 5:
        case 6:
            g_light.blink = 0;
            // Pattern 5 gives 1 << 1 = 2, which send_mask turns into 0, 255, 0.
            send_mask(1 << (pattern - 4));
            return;
        case 7:
        case 8:
        case 9:
        case 10:
        case 13:
        case 14:
        case 15:
            // Re-applying the pattern being driven keeps its phase.
            if (g_light.blink != pattern) {
                g_light.blink = pattern;
                // The old frame stays for one full period, then the phase flips to 1 and the "on"
                // mask goes out first.
                g_light.blink_t = 0.0f;
                g_light.phase = 0;
            }
            return;
        default:  // 0, 1, 2, 11, 12, 16: the light keeps its frame
            g_light.blink = 0;
            return;
    }
}

void status_light_request(int value) {
    g_light.request = value == 1 ? 1 : 2;
}

void status_light_update(float dt) {
    g_light.eval_t += dt;
    bool evaluated = false;
    // Both timers subtract their period (a reset to 0 would run a cycle slow
    // each time); one more than a period behind starts over.
    if (g_light.eval_t > STATUS_LIGHT_EVAL_S) {
        g_light.eval_t -= STATUS_LIGHT_EVAL_S;
        if (g_light.eval_t > STATUS_LIGHT_EVAL_S) g_light.eval_t = 0.0f;
        evaluate();
        evaluated = true;
    }
    if (!evaluated && g_light.request) {
        status_light_set_pattern(g_light.request == 1 ? 0 : 1);
        g_light.request = 0;
    }
    g_light.blink_t += dt;
    if (g_light.blink) {
        const float period = g_light.blink == 10 ? FAST_BLINK_S : BLINK_S;
        // Summed float steps can end just short of the period; the tolerance keeps the flip from
        // slipping to the next pass.
        if (g_light.blink_t >= period - 1e-4f) {
            g_light.blink_t -= period;
            // With a period of 0.5 s, a 1.2 s step from 0 leaves 0.7, which is reset to 0: one
            // flip, with no burst of catch-up flips.
            if (g_light.blink_t > period || g_light.blink_t < -period) g_light.blink_t = 0.0f;
            g_light.phase ^= 1;
            int on, off;
            phases(g_light.blink, &on, &off);
            send_mask(g_light.phase ? on : off);
        }
    }
}

uint32_t status_light_word() {
    return g_word;
}

int status_light_selected() {
    return g_light.selected;
}

int status_light_pattern() {
    return g_light.blink;
}
