/*
 * Frames outgoing messages, routes incoming ones to their handlers and decides whether the link
 * counts as online. Received bytes go from link_transport_poll through qvlink_parse into the
 * channel's parser, which calls dispatch for a message, and qvlink_dispatch looks up the handler.
 * Outgoing messages leave at once or collect in the channel's batch, both through the channel's
 * send function. qvlink_init has to run first, since it sets that function and resets the parsers.
 * g_beats is the one piece of state meant for other threads; g_live and g_channels have no lock.
 */
#include "link/qvlink.h"

#include <atomic>
#include <cstring>

#include "core/console.h"
#include "link/link_transport.h"
#include "link/qvlink_commands.h"

namespace {

struct LinkState {
    uint8_t online;
    float silence;  // s since the last heartbeat
    float window;   // s in the current one-second window
    float heart_rate;
    float beat_timer;  // s since the last heartbeat sent
    int window_count;
};

qvlink_channel_t g_channels[QVLINK_CHANNELS];
LinkState g_live;
// Heartbeats counted since the last liveness pass (any thread).
std::atomic<int> g_beats{0};

// The channel number itself travels in the context pointer, so nothing has to stay alive behind
// it.
void dispatch(const qvlink_message_t *msg, void *ctx) {
    qvlink_dispatch(static_cast<int>(reinterpret_cast<intptr_t>(ctx)), msg);
}

}  // namespace

void qvlink_dispatch(int channel, const qvlink_message_t *msg) {
    // Counted before the table lookup, so a mission message keeps the link alive even when no
    // handler takes it or it is too short.
    if (msg->group == QVLINK_GROUP_MISSION) qvlink_heartbeat_received();
    for (int i = 0; i < k_qvlink_handler_count; i++) {
        const qvlink_handler_t &h = k_qvlink_handlers[i];
        if (h.group != msg->group || h.id != msg->id) continue;
        if (msg->length >= h.min_length) h.handle(channel, msg);
        // The first entry with this group and id ends the search, also when the message was too
        // short for it.
        return;
    }
}

namespace {

void batch_flush(qvlink_channel_t &ch) {
    if (ch.batch_fill == 0) return;
    ch.send(ch.batch, ch.batch_fill, 1);
    // Emptied whatever the send returned: a batch the transport dropped is not tried again.
    ch.batch_fill = 0;
}

// One pass of a channel's stream slots.
void streams_run(int channel, float dt) {
    qvlink_channel_t &ch = g_channels[channel];
    bool collected = false;
    qvlink_telemetry_t t;
    for (int i = 0; i < QVLINK_STREAM_COUNT; i++) {
        ch.accum[i] += dt;
        float period = ch.period[i];
        if (period <= 0.0f || ch.accum[i] < period) continue;
        // The period is taken off rather than the timer cleared, so a
        // stream keeps its rate however the passes fall; one more than a
        // period behind starts over.
        ch.accum[i] -= period;
        // With a period of 0.1 s, a timer at 0.13 keeps 0.03 for the next pass, while one at 0.25
        // would keep 0.15 and is cleared instead of firing in a burst.
        if (ch.accum[i] >= period) ch.accum[i] = 0.0f;
        // Collected when the first slot is due and reused for the rest, so the messages of one
        // pass describe the same moment and an idle pass costs no collection.
        if (!collected) {
            qvlink_telemetry_collect(&t);
            collected = true;
        }
        uint8_t payload[64];
        int len = qvlink_telemetry_encode(i, t, payload);
        qvlink_send_message(channel, QVLINK_GROUP_TELEMETRY, static_cast<uint8_t>(i), payload,
                            static_cast<uint8_t>(len), 1, 0);
    }
}

}  // namespace

int qvlink_init() {
    for (int c = 0; c < QVLINK_CHANNELS; c++) {
        qvlink_channel_t &ch = g_channels[c];
        // Zero periods leave the stream slots off until a rate is set.
        memset(&ch, 0, sizeof ch);
        ch.number = static_cast<uint8_t>(c);
        ch.send = link_transport_send;
        qvlink_parser_reset(&ch.parser);
    }
    memset(&g_live, 0, sizeof g_live);
    g_live.silence = QVLINK_SILENCE_S;  // offline until the first heartbeat
    g_beats.store(0);
    qvlink_commands_init();
    return 1;
}

void qvlink_parse(int channel, const uint8_t *data, size_t len) {
    if (channel < 0 || channel >= QVLINK_CHANNELS) return;
    qvlink_parser_feed(&g_channels[channel].parser, data, len, dispatch,
                       reinterpret_cast<void *>(static_cast<intptr_t>(channel)));
}

void qvlink_send_message(int channel, uint8_t group, uint8_t id, const void *payload, uint8_t len,
                         int immediate, int stream) {
    if (channel < 0 || channel >= QVLINK_CHANNELS) return;
    qvlink_channel_t &ch = g_channels[channel];
    if (!ch.send) return;
    uint8_t frame[QVLINK_MAX_FRAME];
    int n = qvlink_frame_build(frame, group, id, payload, len);
    if (!stream) {
        ch.send(frame, static_cast<size_t>(n), 0);
        return;
    }
    // The batch holds at most 1279 bytes here, because anything above that was flushed after the
    // last append. With 1279 held, a 260-byte frame would reach 1539 of 1536, so the old content
    // goes out first.
    if (ch.batch_fill + static_cast<size_t>(n) > QVLINK_BATCH_SIZE) batch_flush(ch);
    memcpy(ch.batch + ch.batch_fill, frame, static_cast<size_t>(n));
    ch.batch_fill += static_cast<size_t>(n);
    if (immediate || ch.batch_fill > QVLINK_BATCH_FLUSH) batch_flush(ch);
}

int qvlink_stream_set_rate(int channel, int slot, int rate_hz) {
    if (slot >= QVLINK_STREAM_COUNT || slot < 0) {
        console_infof(MOD_LINK, "qvlink_stream_set_rate %d >= %d\r\n", slot, QVLINK_STREAM_COUNT);
        return 0;
    }
    if (channel < 0 || channel >= QVLINK_CHANNELS) return 0;
    // 50 Hz gives a period of 0.02 s; zero or a negative rate gives 0, which streams_run skips.
    g_channels[channel].period[slot] = rate_hz > 0 ? 1.0f / static_cast<float>(rate_hz) : 0.0f;
    return 1;
}

void qvlink_update(float dt) {
    link_transport_poll(g_live.online);
    // Runs after the poll, so a request received in this pass gets its first step in the same
    // pass.
    qvlink_commands_update(dt);
    streams_run(1, dt);
    streams_run(0, dt);
}

void qvlink_link_update(float dt) {
    // Reads and clears in one step, so a heartbeat added meanwhile is kept for the next pass.
    int beats = g_beats.exchange(0, std::memory_order_acq_rel);
    if (beats > 0) {
        g_live.silence = 0.0f;
        g_live.window_count += beats;
        if (!g_live.online) {
            g_live.online = 1;
            console_infof(MOD_SYS, "qvlink online\r\n");
        }
    }
    g_live.silence += dt;
    g_live.window += dt;
    g_live.beat_timer += dt;
    if (g_live.beat_timer >= QVLINK_HEARTBEAT_PERIOD_S) {
        g_live.beat_timer -= QVLINK_HEARTBEAT_PERIOD_S;
        if (g_live.beat_timer >= QVLINK_HEARTBEAT_PERIOD_S) g_live.beat_timer = 0.0f;
        if (!link_transport_is_client()) {
            uint8_t zero = 0;
            qvlink_send_message(0, QVLINK_GROUP_SYSTEM, 3, &zero, 1, 1, 0);
        }
    }
    // The silence timer starts at the limit, so this branch is taken until the first heartbeat.
    // During a mission the link stays online, and it drops on the first pass after the mission if
    // the silence still lasts.
    if (g_live.silence >= QVLINK_SILENCE_S) {
        if (g_live.online && !qvlink_mission_running()) {
            g_live.online = 0;
            console_infof(MOD_SYS, "qvlink offline\r\n");
        }
    } else if (link_transport_peer_ready() && !g_live.online) {
        g_live.online = 1;
        console_infof(MOD_SYS, "qvlink online\r\n");
    }
    if (g_live.window >= 1.0f) {
        // Divided by the real length of the window, which can run past one second: 20 beats in
        // 1.02 s give about 19.6.
        g_live.heart_rate = static_cast<float>(g_live.window_count) / g_live.window;
        g_live.window = 0.0f;
        g_live.window_count = 0;
        if (console_debug_enabled(MOD_SYS))
            console_debugf(MOD_SYS, "[%s]heart rate:%3.3f\r\n", console_tag(MOD_SYS),
                           static_cast<double>(g_live.heart_rate));
    }
}

void qvlink_heartbeat_received() {
    g_beats.fetch_add(1, std::memory_order_acq_rel);
}

int qvlink_is_online() {
    return g_live.online;
}

float qvlink_heart_rate() {
    return g_live.heart_rate;
}

const qvlink_channel_t *qvlink_channel(int channel) {
    return channel >= 0 && channel < QVLINK_CHANNELS ? &g_channels[channel] : nullptr;
}
