/*
 * Runs the remote's side of the radio protocol: it parses relayed frames, keeps the latest sticks,
 * triggers keys and commands once per new sequence number, and answers each known message with
 * telemetry. remote_process drives it all, passing frames to handle, which calls run_key or
 * run_command and then reply. Effects on the rest of the program go through input_links, while
 * replies leave through hal_rc_write. remote_reset must come first, as it sets the parser mode and
 * marks both sequences unknown.
 */
#include "input/remote.h"

#include <cstring>

#include "input/links.h"
#include "input/radio_codec.h"
#include "sensing/hal.h"

namespace {

constexpr float STREAM_TIMEOUT_S = 1.0f;

struct remote_state_t {
    radio_parser_t parser;
    float sticks[4];
    // Last sequence number seen in each stream, or REMOTE_SEQ_RESET when the next message must
    // only be recorded, not acted on.
    int seq_sticks;
    int seq_command;
    // Seconds since the last message of each kind, counted separately so that one stream can time
    // out while the other runs.
    float age_sticks;
    float age_command;
    unsigned reply_index;  // position in the kind rotation
    float rate_timer;
    unsigned bytes, messages;
    float byte_rate, message_rate;
};

remote_state_t g_remote;

int16_t s16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

float channel(const uint8_t *p) {
    // Maps 0 to -1, 500 to 0 and 1000 to 1. Larger counts go beyond 1 and are not limited here.
    return (static_cast<float>(u16(p)) - 500.0f) / 500.0f;
}

// The three bytes key 38 forwards, by sub-code; 0 for none.
int external_bytes(uint8_t subcode, uint8_t out[3]) {
    static const uint8_t table[4][3] = {{2, 0, 1}, {2, 0, 0}, {4, 50, 11}, {4, 50, 7}};
    // Guards the table index: 251 to 254 select rows 0 to 3, so 253 yields 4, 50, 11.
    if (subcode < 251 || subcode > 254) return 0;
    std::memcpy(out, table[subcode - 251], 3);
    return 1;
}

void run_key(uint8_t key, uint8_t subcode) {
    const input_links_t *l = input_links();
    switch (key) {
        case KEY_TAKEOFF:
            l->mode_action(REMOTE_TAKEOFF);
            break;
        case KEY_STOP:
            l->mode_action(REMOTE_STOP);
            break;
        case KEY_LAND:
            l->mode_action(REMOTE_LAND);
            break;
        case KEY_ACC_CALIBRATION:
            l->acc_calibration();
            break;
        case KEY_LOCAL360:
            l->mode_action(REMOTE_LOCAL360_TOGGLE);
            break;
        case KEY_FLIP:
            l->mode_action(REMOTE_FLIP);
            break;
        case KEY_CIRCLE:
            l->mode_action(REMOTE_CIRCLE);
            break;
        case KEY_JUMP:
        case KEY_JUMP_ALT:
            l->mode_action(REMOTE_JUMP_TOGGLE);
            break;
        case KEY_IMAGE_4:
            l->image_command(4);
            break;
        case KEY_IMAGE_2:
            l->image_command(2);
            break;
        case KEY_IMAGE_3:
            l->image_command(3);
            break;
        case KEY_EXTERNAL: {
            uint8_t b[3];
            if (external_bytes(subcode, b)) l->external_write(b, 3);
            break;
        }
        case KEY_WIFI_AP:
            l->wifi_role(0);
            break;
        case KEY_WIFI_CLIENT:
            l->wifi_role(1);
            break;
        default:
            break;
    }
}

void motor_test(const uint8_t *a) {
    const input_links_t *l = input_links();
    // Checked here as well as for the UWB coefficients and the frame type: these requests are
    // dropped while armed.
    if (l->armed()) return;
    float v[8];
    int any = 0;
    for (int i = 0; i < 8; i++) {
        // A byte of 250 is full scale: 125 gives 0.5.
        v[i] = static_cast<float>(a[i]) / 100.0f / 2.5f;
        any |= a[i] != 0;
    }
    // Any nonzero byte runs the test for 120 s; eight zeros send duration 0, which stops it.
    l->motor_test(v, any ? 120.0f : 0.0f);
}

// Command code and its ten argument bytes.
void run_command(uint8_t code, const uint8_t *a) {
    const input_links_t *l = input_links();
    // The 12 payload bytes less the message id and the command code.
    constexpr int ARGS = 10;
    switch (code) {
        case 1:
            l->mode_action(REMOTE_TAKEOFF);
            break;
        case 2:
            l->mode_action(REMOTE_STOP);
            break;
        case 3:
            // Commands 3, 5 and 9 request other actions than the land, local 360 and jump keys:
            // the keys toggle the last two, the commands ask for the mode directly.
            l->mode_action(REMOTE_LAND_KEEP_TARGETS);
            break;
        case 4:
            l->acc_calibration();
            break;
        case 5:
            l->mode_action(REMOTE_LOCAL360);
            break;
        case 6:
            l->mode_action(REMOTE_FLIP);
            break;
        case 8:
            l->mode_action(REMOTE_CIRCLE);
            break;
        case 9:
            l->mode_action(REMOTE_JUMP);
            break;
        case 11:
            if (!l->armed())
                l->uwb_coefficients(static_cast<float>(s16(a)) / 100.0f,
                                    static_cast<float>(s16(a + 2)) / 100.0f);
            break;
        case 12:
            motor_test(a);
            break;
        case 13:
            if (!l->armed()) l->frame_type(a[0]);
            break;
        case 31:
            l->image_command(4);
            break;
        case 32:
            l->image_command(2);
            break;
        case 33:
            l->image_command(3);
            break;
        case 37:
            l->mode_action(REMOTE_POSITION_HOLD);
            break;
        case 38:
            l->external_write(a, ARGS);
            break;
        case 14:
        case 15:
        case 16:
        case 29:
        case 40:
        case 41:
        case 42:
        case 44:
            l->mission_command(code, a, ARGS);
            break;
        default:
            break;
    }
}

void reply(uint8_t seq) {
    remote_state_t &g = g_remote;
    const input_links_t *l = input_links();
    // Four replies make a round, with motion in every second one. The index advances once per
    // reply, even if the kind is replaced below.
    static const uint8_t rotation[4] = {10, 9, 1, 9};
    uint8_t kind = rotation[g.reply_index % 4];
    g.reply_index++;
    uint8_t data[RADIO_PAYLOAD_SIZE];
    uint8_t report[11];
    // The report is fetched only on its turn; when none is pending, motion takes the slot so the
    // remote still gets an answer.
    if (kind == 10 && !l->imu_report(report)) kind = 9;
    if (kind == 10) {
        radio_reply_imu(report, data);
    } else if (kind == 1) {
        att_record_t att;
        l->attitude(&att);
        radio_attitude_reply_t a;
        a.roll = att.roll;
        a.pitch = att.pitch;
        a.heading = att.yaw;
        a.battery = l->battery_level();
        a.mode = l->mode_id();
        a.axis_type = l->axis_type();
        radio_reply_attitude(&a, data);
    } else {
        radio_motion_reply_t m;
        l->motion(&m);
        radio_reply_motion(&m, data);
    }
    uint8_t frame[RADIO_FRAME_SIZE];
    // The remote's sequence number goes back as the frame type.
    radio_build_frame(seq, data, frame);
    hal_rc_write(frame, sizeof frame);  // a failed write is not retried
}

// One relayed message; 1 when it was of a known id.
int handle(uint8_t seq, const uint8_t *pl) {
    remote_state_t &g = g_remote;
    if (pl[0] == RADIO_MSG_STICKS) {
        // Four 16-bit channels at bytes 2 to 9; the key and its sub-code follow at 10 and 11.
        for (int i = 0; i < 4; i++) g.sticks[i] = channel(pl + 2 + 2 * i);
        // Reverses the second channel, which rc.cpp uses as pitch.
        g.sticks[1] = -g.sticks[1];
        g.age_sticks = 0.0f;
        // A key runs only when the number changes from a known one. After a reset, number 7 is
        // just recorded, another 7 does nothing and 8 runs the key. This keeps repeated frames and
        // the first contact from triggering actions.
        if (g.seq_sticks != REMOTE_SEQ_RESET && seq != g.seq_sticks) {
            // Acting on one stream makes the other unknown, so that stream's next message is only
            // recorded and its second new number acts.
            g.seq_command = REMOTE_SEQ_RESET;
            run_key(pl[10], pl[11]);
        }
        g.seq_sticks = seq;
    } else if (pl[0] == RADIO_MSG_COMMAND) {
        g.age_command = 0.0f;
        if (g.seq_command != REMOTE_SEQ_RESET && seq != g.seq_command) {
            g.seq_sticks = REMOTE_SEQ_RESET;
            // As a Wi-Fi client the command is skipped, yet its number is stored and the message
            // answered.
            if (!input_links()->wifi_is_client()) run_command(pl[1], pl + 2);
        }
        g.seq_command = seq;
    } else {
        return 0;
    }
    // Repeated messages get a reply too, each one advancing the rotation.
    reply(seq);
    return 1;
}

void timeouts() {
    remote_state_t &g = g_remote;
    // Commands do not refresh this age. A remote sending only commands therefore stays active in
    // rc.cpp while its sticks read 0.
    if (g.age_sticks >= STREAM_TIMEOUT_S) {
        std::memset(g.sticks, 0, sizeof g.sticks);
        g.seq_sticks = REMOTE_SEQ_RESET;
    }
    if (g.age_command >= STREAM_TIMEOUT_S) g.seq_command = REMOTE_SEQ_RESET;
    if (g.rate_timer >= 1.0f) {
        // Divides by the time really elapsed, which may exceed a second: 330 bytes in 1.1 s give
        // 300 per second.
        g.byte_rate = static_cast<float>(g.bytes) / g.rate_timer;
        g.message_rate = static_cast<float>(g.messages) / g.rate_timer;
        g.bytes = g.messages = 0;
        g.rate_timer = 0.0f;
    }
}

}  // namespace

void remote_reset() {
    std::memset(&g_remote, 0, sizeof g_remote);
    radio_parser_reset(&g_remote.parser, RADIO_PARSE_ALL);
    g_remote.seq_sticks = REMOTE_SEQ_RESET;
    g_remote.seq_command = REMOTE_SEQ_RESET;
}

int remote_process(const uint8_t *bytes, int n, float dt) {
    remote_state_t &g = g_remote;
    // Ages grow before parsing and expire after it, so a message in this call prevents its
    // stream's timeout even after a long dt.
    g.age_sticks += dt;
    g.age_command += dt;
    g.rate_timer += dt;
    int got = 0;
    for (int i = 0; i < n; i++) {
        if (!radio_parser_feed(&g.parser, bytes[i])) continue;
        // The parser also passes the 0xFB frames, which link_radio.cpp decodes from the same
        // bytes; here they are neither counted as messages nor answered.
        if (g.parser.tag >= RADIO_TAG_REMOTE_LIMIT) continue;  // the co-processor's own
        got += handle(g.parser.tag, g.parser.payload);
    }
    if (n > 0) g.bytes += static_cast<unsigned>(n);
    g.messages += static_cast<unsigned>(got);
    timeouts();
    return got;
}

// Returns the last sticks in roll, pitch, yaw, throttle order, or zeros once the stick stream has
// timed out.
void remote_sticks(float out[4]) {
    std::memcpy(out, g_remote.sticks, sizeof g_remote.sticks);
}

int remote_seq_sticks() {
    return g_remote.seq_sticks;
}

int remote_seq_command() {
    return g_remote.seq_command;
}

// Refreshed about once a second, and 0 until the first full second has passed.
float remote_byte_rate() {
    return g_remote.byte_rate;
}

float remote_message_rate() {
    return g_remote.message_rate;
}
