// Slot 20: a UBX receiver on /dev/ttyS3. After a 1 s pause the receiver is
// configured step by step (port, port at 115200, NAV-PVT output, navigation
// engine, rate), each step waiting for its acknowledgement; the waits are
// counted in the cycle time given to each read, so nothing ever sleeps.
// NAV-PVT frames deliver solutions at any time. A receiver that never
// answers the first step is given up and the port is read as NMEA.
#include "core/console.h"
#include "sensing/gps_frames.h"
#include "sensing/hal_dev.h"

namespace {

enum Step : uint8_t {
    S_PAUSE,
    S_PRT,
    S_PRT_FAST,
    S_BAUD_PAUSE,
    S_MSG,
    S_NAV5,
    S_RATE,
    S_DONE,
    S_NOT_FOUND,
};

constexpr float START_PAUSE_S = 1.0f;
constexpr float FIRST_WAIT_S = 0.5f;
constexpr float STEP_WAIT_S = 0.2f;
constexpr float BAUD_PAUSE_S = 0.1f;
constexpr int FIRST_TRIES = 5;
constexpr int FAST_BAUD = 115200;

struct UbxState {
    ubx_parser_t parser;
    Step step;
    float t;      // time in the current step
    int tries;    // of the first step
    bool sent;    // the current step's message is out
    uint8_t ack;  // 0 waiting, 1 ACK, 2 NAK for the current step
    bool all_ok;
};

UbxState g;

uint8_t step_id(Step s) {
    switch (s) {
        case S_PRT:
        case S_PRT_FAST:
            return UBX_ID_CFG_PRT;
        case S_MSG:
            return UBX_ID_CFG_MSG;
        case S_NAV5:
            return UBX_ID_CFG_NAV5;
        case S_RATE:
            return UBX_ID_CFG_RATE;
        default:
            return 0xFF;
    }
}

void send_step() {
    uint8_t f[UBX_FRAME_MAX];
    size_t n = 0;
    switch (g.step) {
        case S_PRT:
            n = ubx_cfg_prt(HAL_GPS_START_BAUD, f);
            break;
        case S_PRT_FAST:
            n = ubx_cfg_prt(FAST_BAUD, f);
            break;
        case S_MSG:
            n = ubx_cfg_msg_pvt(f);
            break;
        case S_NAV5:
            n = ubx_cfg_nav5(f);
            break;
        case S_RATE:
            n = ubx_cfg_rate(f);
            break;
        default:
            return;
    }
    hal_gps_port_write(f, static_cast<int>(n));
    g.sent = true;
    g.ack = 0;
    g.t = 0.0f;
}

void enter(Step s) {
    g.step = s;
    g.t = 0.0f;
    g.sent = false;
    g.ack = 0;
}

void step_failed(const char *line) {
    g.all_ok = false;
    console_infof(MOD_HAL, "%s", line);
}

// One pass of the configuration: advances at most one step.
void configure(float dt) {
    g.t += dt;
    switch (g.step) {
        case S_PAUSE:
            if (g.t >= START_PAUSE_S) {
                console_infof(MOD_HAL, "[GPS]GPS module buadrate is %d .\r\n", HAL_GPS_START_BAUD);
                enter(S_PRT);
                send_step();
            }
            return;
        case S_PRT:
            if (g.ack == 1) {
                console_infof(MOD_HAL, "[GPS]GPS module found!!\r\n");
                enter(S_PRT_FAST);
                send_step();
            } else if (g.t >= FIRST_WAIT_S) {
                if (++g.tries >= FIRST_TRIES) {
                    console_infof(MOD_HAL, "[GPS]GPS module NOT found!!\r\n");
                    enter(S_NOT_FOUND);
                } else {
                    console_infof(MOD_HAL, "reconfigure GPS..............\r\n");
                    send_step();
                }
            }
            return;
        case S_PRT_FAST:
            if (g.ack || g.t >= STEP_WAIT_S) {
                // The receiver has switched by now: follow it.
                hal_gps_port_set_baud(FAST_BAUD);
                enter(S_BAUD_PAUSE);
            }
            return;
        case S_BAUD_PAUSE:
            if (g.t >= BAUD_PAUSE_S) {
                enter(S_MSG);
                send_step();
            }
            return;
        case S_MSG:
        case S_NAV5:
        case S_RATE:
            if (g.ack == 1 || g.ack == 2 || g.t >= STEP_WAIT_S) {
                if (g.ack != 1) {
                    step_failed(g.step == S_MSG    ? "[GPS]configure GPS PVT message failed!\r\n"
                                : g.step == S_NAV5 ? "[GPS]configure GPS dynamic mode failed!\r\n"
                                                   : "Configure GPS output rate failed!\r\n");
                }
                if (g.step == S_RATE) {
                    if (g.all_ok) console_infof(MOD_HAL, "Configure GPS successfully!\r\n");
                    enter(S_DONE);
                } else {
                    enter(static_cast<Step>(g.step + 1));
                    send_step();
                }
            }
            return;
        default:
            return;
    }
}

int ubx_open() {
    if (hal_gps_port_open() < 0) return 0;
    ubx_parser_reset(&g.parser);
    enter(S_PAUSE);
    g.tries = 0;
    g.all_ok = true;
    console_infof(MOD_HAL, "use gps ubx\r\n");
    return 1;
}

int ubx_read(float dt, gps_sample *s) {
    if (g.step == S_NOT_FOUND) return hal_gps_nmea_feed(dt, s);
    int got = 0;
    uint8_t buf[128];
    const int n = hal_gps_port_read(buf, sizeof buf);
    for (int i = 0; i < n; i++) {
        ubx_frame_t f;
        if (!ubx_parser_feed(&g.parser, buf[i], &f)) continue;
        if (f.cls == UBX_CLASS_ACK && f.len >= 2 && f.payload[0] == UBX_CLASS_CFG &&
            f.payload[1] == step_id(g.step) && g.sent) {
            g.ack = f.id == UBX_ID_ACK_ACK ? 1 : 2;
        } else if (f.cls == UBX_CLASS_NAV && f.id == UBX_ID_NAV_PVT) {
            if (ubx_decode_nav_pvt(f.payload, f.len, s)) {
                s->fresh = 1;
                got = 1;
            }
        }
    }
    configure(dt);
    return got;
}

const hal_gps_ops UBX_GPS = {.read = ubx_read};

}  // namespace

const hal_driver_t HAL_DRV_GPS_UBX = {.open = ubx_open, .gps = &UBX_GPS};
