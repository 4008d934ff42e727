// Slot 11: the UWB receiver ("uwb dmd") on serial port 0. Frames are parsed
// from the bytes the port received this cycle, the parser keeping its place
// between cycles. A position within 100 m passes a median of three and a
// 2.5 Hz low-pass per axis; the velocity is the difference of the filtered
// positions once more than 10 ms have gone by since the last one.
#include <cmath>
#include <cstring>

#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal_dev.h"
#include "sensing/loc.h"
#include "sensing/mathlib.h"
#include "sensing/uwb_frame.h"

namespace {

constexpr int UWB_PORT = 0;
constexpr float UWB_RANGE_M = 100.0f;
constexpr float UWB_SAMPLE_HZ = 50.0f;
constexpr float UWB_CUTOFF_HZ = 2.5f;
constexpr float UWB_VEL_MIN_DT = 0.01f;

struct Median3 {
    float a, b;  // the two previous inputs
    int count;
    float apply(float x) {
        float r;
        if (count < 2) {
            r = x;
            count++;
        } else {
            r = std::fmax(std::fmin(x, a), std::fmin(std::fmax(x, a), b));
        }
        b = a;
        a = x;
        return r;
    }
};

struct UwbState {
    uwb_parser_t parser;
    Median3 med[3];
    lpf2p_t lpf[3];
    float prev[3];
    float vel[3];
    float filt[3];
    float vel_t;
    uwb_position_t raw;
};

UwbState g_uwb;

int uwb_open() {
    uwb_parser_reset(&g_uwb.parser);
    std::memset(g_uwb.med, 0, sizeof g_uwb.med);
    for (lpf2p_t &f : g_uwb.lpf) {
        f = lpf2p_t{};
        lpf2p_set_cutoff(&f, UWB_SAMPLE_HZ, UWB_CUTOFF_HZ);
    }
    console_infof(MOD_HAL, "use uwb dmd\r\n");
    return 1;
}

int uwb_read(float dt, loc_sample *s) {
    return hal_uwb_feed(dt, nullptr, -1, s);
}

const hal_pos_ops UWB_POS = {.read = uwb_read};

}  // namespace

const hal_driver_t HAL_DRV_UWB = {.open = uwb_open, .pos = &UWB_POS};

int hal_uwb_feed(float dt, const uint8_t *bytes, int count, loc_sample *s) {
    uint8_t buf[UART_RX_SIZE];
    if (count < 0) {
        count = uart_read(UWB_PORT, buf, sizeof buf);
        bytes = buf;
    }
    g_uwb.vel_t += dt;
    int got = 0;
    for (int i = 0; i < count; i++) {
        uwb_position_t p;
        if (!uwb_parser_feed(&g_uwb.parser, bytes[i], &p)) continue;
        g_uwb.raw = p;
        if (!(std::fabs(p.x) < UWB_RANGE_M && std::fabs(p.y) < UWB_RANGE_M)) continue;
        const float in[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; a++)
            g_uwb.filt[a] = lpf2p_apply(&g_uwb.lpf[a], g_uwb.med[a].apply(in[a]));
        s->x = g_uwb.filt[0];
        s->y = g_uwb.filt[1];
        s->z = g_uwb.filt[2];
        if (g_uwb.vel_t > UWB_VEL_MIN_DT) {
            const float t = constrain_f(g_uwb.vel_t, 0.01f, 1.0f);
            for (int a = 0; a < 3; a++) {
                g_uwb.vel[a] = (g_uwb.filt[a] - g_uwb.prev[a]) / t;
                g_uwb.prev[a] = g_uwb.filt[a];
            }
            g_uwb.vel_t = 0.0f;
            s->pos_usable = 1;
            s->min_height = 0.2f;
        }
        s->vx = g_uwb.vel[0];
        s->vy = g_uwb.vel[1];
        s->vz = g_uwb.vel[2];
        s->xy_valid = 1;
        s->z_valid = 0;
        s->z_absolute = 0;
        s->tag_fix = 0;
        s->yaw_valid = 0;
        got = 1;
    }
    return got;
}

void hal_uwb_raw(float raw[6], float filtered[3], float vel[3]) {
    const uwb_position_t &r = g_uwb.raw;
    const float v[6] = {r.x, r.y, r.z, r.ex, r.ey, r.ez};
    std::memcpy(raw, v, sizeof v);
    std::memcpy(filtered, g_uwb.filt, sizeof g_uwb.filt);
    std::memcpy(vel, g_uwb.vel, sizeof g_uwb.vel);
}
