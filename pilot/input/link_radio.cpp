/*
 * Turns the co-processor's serial bytes into range, flow, battery and status values, and keeps the
 * same raw bytes for the RC side. A poll reads the port once into the static state and feeds the
 * parser, whose complete frames go to decode. Consumers collect the results through the
 * device-table operations, which wrap the link_radio getters. Reading range, flow or battery
 * clears its fresh flag, so a second reader in the same cycle sees old data.
 */
#include "input/link_radio.h"

#include <cstring>

#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal.h"

namespace {

struct link_radio_state_t {
    radio_parser_t parser;
    radio_range_t range;
    float flow[2];
    uint8_t flow_quality;
    int flow_fresh;
    uint16_t battery;
    int battery_fresh;
    uint8_t status;
    // Raw bytes of the last poll; only the first cycle_n are valid.
    uint8_t cycle[UART_RX_SIZE];
    int cycle_n;
};

link_radio_state_t g_link_radio;

int16_t s16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Expects a payload the parser has just completed. The parser runs in own-tag mode, so relayed
// remote messages do not get here.
void decode(const uint8_t *pl) {
    link_radio_state_t &g = g_link_radio;
    switch (pl[0]) {
        case RADIO_MSG_LASER: {
            // High byte first, unlike the sonar range and flow fields. The casts keep a top byte
            // of 128 or more out of an int's sign bit. Bytes 0, 0, 19, 136 give 5000 counts, or
            // 0.85 m.
            const uint32_t count = (static_cast<uint32_t>(pl[1]) << 24) |
                                   (static_cast<uint32_t>(pl[2]) << 16) |
                                   (static_cast<uint32_t>(pl[3]) << 8) | pl[4];
            radio_range_laser(&g.range, count);
            break;
        }
        case RADIO_MSG_STATUS:
            g.status = pl[1];
            break;
        case RADIO_MSG_SONAR:
            radio_range_sonar(&g.range, u16(pl + 1), u16(pl + 3));
            // High byte first again: 3 and 32 give 800. The battery is taken even when the range
            // filter rejects this message's sonar sample.
            g.battery = static_cast<uint16_t>(pl[7] * 256 + pl[8]);
            g.battery_fresh = 1;
            break;
        case RADIO_MSG_FLOW:
            g.flow[0] = s16(pl + 1);
            g.flow[1] = s16(pl + 3);
            g.flow_quality = pl[5];
            g.flow_fresh = 1;
            break;
        default:
            break;
    }
}

// Device-table operations.
int op_range(float, float *range_m, int *status, int *valid) {
    // The sonar quality goes out as status and the fresh flag as valid. The result is 1 either
    // way, so new data shows only in *valid.
    link_radio_range(range_m, status, valid);
    return 1;
}

int op_flow(float, float vel[2], float *quality, int *version) {
    int fresh = 0;
    link_radio_flow(vel, quality, &fresh);
    *version = 0;
    return fresh;
}

int op_battery(uint16_t *raw) {
    return link_radio_battery(raw);
}

int op_rc_read(uint8_t *dst, int len) {
    return link_radio_cycle_bytes(dst, len);
}

int op_rc_write(const uint8_t *data, int len) {
    return link_radio_send(data, len);
}

const hal_flow_ops LINK_FLOW = {.read = op_flow};
const hal_range_ops LINK_RANGE = {.read = op_range};
const hal_batt_ops LINK_BATT = {.voltage_read = op_battery};
const hal_rc_ops LINK_RC = {.read = op_rc_read, .write = op_rc_write};

const hal_driver_t DRV_LINK_RADIO = {.open = link_radio_open,
                                     .flow = &LINK_FLOW,
                                     .range = &LINK_RANGE,
                                     .batt = &LINK_BATT,
                                     .rc = &LINK_RC};

}  // namespace

int link_radio_register() {
    return hal_set_driver(HAL_SLOT_XN297L, &DRV_LINK_RADIO);
}

int link_radio_open() {
    link_radio_state_t &g = g_link_radio;
    // Has to precede the resets: radio_range_reset sets sonar_restart, which a later wipe would
    // undo.
    std::memset(&g, 0, sizeof g);
    radio_parser_reset(&g.parser, RADIO_PARSE_OWN);
    radio_range_reset(&g.range);
    const uint8_t zeros[RADIO_PAYLOAD_SIZE] = {};
    uint8_t frame[RADIO_FRAME_SIZE];
    radio_build_frame(RADIO_TAG_OWN, zeros, frame);
    if (link_radio_send(frame, sizeof frame))
        console_infof(MOD_RC, "xn297l stm32 link init ok\r\n");
    else
        console_infof(MOD_RC, "xn297l stm32 link ready failed\r\n");
    console_infof(MOD_RC, "use xn297l stm32 link\r\n");
    return 1;
}

// max limits only the copy, not the decoding: with 40 bytes read and max 10, 40 are decoded, 10
// copied and *n is 10. dst and n may be null.
int link_radio_read(uint8_t *dst, int *n, int max) {
    uint8_t buf[UART_RX_SIZE];
    int got = uart_read(RADIO_PORT, buf, sizeof buf);
    if (got < 0) got = 0;
    link_radio_feed(buf, got);
    int copy = got < max ? got : max;
    if (copy < 0) copy = 0;
    if (dst && copy) std::memcpy(dst, buf, static_cast<size_t>(copy));
    if (n) *n = copy;
    return got > 0 ? 1 : 0;
}

void link_radio_feed(const uint8_t *bytes, int n) {
    // Parser state survives between calls, so a frame split over two cycles still completes. Each
    // payload is decoded before the next byte, because the parser reuses its buffer.
    for (int i = 0; i < n; i++)
        if (radio_parser_feed(&g_link_radio.parser, bytes[i])) decode(g_link_radio.parser.payload);
}

int link_radio_send(const uint8_t *frame, int len) {
    if (!frame || len != static_cast<int>(RADIO_FRAME_SIZE)) return 0;
    return uart_write(RADIO_PORT, frame, len) == len ? 1 : 0;
}

int link_radio_range(float *range, int *quality, int *fresh) {
    link_radio_state_t &g = g_link_radio;
    *range = g.range.filtered;
    *quality = g.range.quality;
    *fresh = g.range.fresh;
    g.range.fresh = 0;
    return 1;
}

int link_radio_flow(float flow_xy[2], float *quality, int *fresh) {
    link_radio_state_t &g = g_link_radio;
    flow_xy[0] = g.flow[0] * 46.1f;
    flow_xy[1] = g.flow[1] * 46.1f;
    *quality = static_cast<float>(g.flow_quality) / 200.0f;
    *fresh = g.flow_fresh;
    g.flow_fresh = 0;
    return 1;
}

int link_radio_battery(uint16_t *raw) {
    *raw = g_link_radio.battery;
    const int fresh = g_link_radio.battery_fresh;
    g_link_radio.battery_fresh = 0;
    return fresh;
}

uint8_t link_radio_status() {
    return g_link_radio.status;
}

void link_radio_poll(float) {
    link_radio_state_t &g = g_link_radio;
    if (!hal_present(HAL_SLOT_XN297L)) {
        // Otherwise the RC side would be handed the previous cycle's bytes again.
        g.cycle_n = 0;
        return;
    }
    link_radio_read(g.cycle, &g.cycle_n, UART_RX_SIZE);
}

// Copies without consuming: repeated calls in one cycle return the same bytes.
int link_radio_cycle_bytes(uint8_t *dst, int len) {
    int n = g_link_radio.cycle_n < len ? g_link_radio.cycle_n : len;
    if (n <= 0 || !dst) return 0;
    std::memcpy(dst, g_link_radio.cycle, static_cast<size_t>(n));
    return n;
}
