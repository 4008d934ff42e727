// qvlink: the protocol between pilot and the phone application.
//
// Two channels: 0 on the UDP socket and 1 on the TCP connection of the link
// transport (link_transport.h). Each channel has its own parser, a batch
// buffer for stream sends and 11 telemetry stream slots.
//
// Every pass of pilot-main:
//   qvlink_link_update(dt)  heartbeat 0/3 every 0.05 s (server role) and the
//                           online/offline decision: online on a heartbeat,
//                           a mission message or a client-role connection;
//                           offline after 3 s of silence unless a mission
//                           runs ("qvlink online" / "qvlink offline").
//   qvlink_update(dt)       transport poll (received frames are handled at
//                           once, in order), then the stream slots of
//                           channel 1, then of channel 0.
//
// Messages are handled by the {group, id, handler} table of
// qvlink_msgs.cpp; a message shorter than its handler needs is ignored.
//
// Sending: qvlink_send_message frames a message; with stream 0 it goes out
// at once (a datagram in the server role), with stream 1 it joins the
// channel's 1536-byte batch, which is flushed when the caller asks for
// immediate delivery or when it holds more than 1279 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/qvlink_frame.h"
#include "link/qvlink_telemetry.h"

constexpr int QVLINK_CHANNELS = 2;  // the radio relay channel has no carrier here
constexpr size_t QVLINK_BATCH_SIZE = 1536;
constexpr size_t QVLINK_BATCH_FLUSH = 1279;
constexpr float QVLINK_HEARTBEAT_PERIOD_S = 0.05f;
constexpr float QVLINK_SILENCE_S = 3.0f;

typedef int (*QvlinkSend)(const uint8_t *data, size_t len, int stream);

struct qvlink_channel_t {
    uint8_t number;
    qvlink_parser_t parser;
    QvlinkSend send;
    uint8_t batch[QVLINK_BATCH_SIZE];
    size_t batch_fill;
    float period[QVLINK_STREAM_COUNT];  // s; 0 disables the slot
    float accum[QVLINK_STREAM_COUNT];   // s since the slot last fired
};

int qvlink_init();
void qvlink_parse(int channel, const uint8_t *data, size_t len);
void qvlink_update(float dt);
void qvlink_link_update(float dt);

// Frames (group, id, payload) and sends it on `channel` (see above).
void qvlink_send_message(int channel, uint8_t group, uint8_t id, const void *payload, uint8_t len,
                         int immediate, int stream);

// Sets slot `slot` of `channel` to `rate_hz` (0 off). Returns 0 and prints
// the refusal for a slot of 11 or more.
int qvlink_stream_set_rate(int channel, int slot, int rate_hz);

// Counts one heartbeat; safe from any thread (the client connector).
void qvlink_heartbeat_received();
int qvlink_is_online();
float qvlink_heart_rate();

// Read-only view of a channel (debug view, tests).
const qvlink_channel_t *qvlink_channel(int channel);

// What the telemetry messages carry, gathered from the other modules
// (qvlink_sources.cpp), and whether a mission runs.
void qvlink_telemetry_collect(qvlink_telemetry_t *t);
int qvlink_mission_running();
uint16_t qvlink_flow_version();
// Message 2/3 (mode or sub-command, then its arguments) for the mode manager.
void qvlink_flight_command(const uint8_t *payload, int len);

// The message table (qvlink_msgs.cpp).
struct qvlink_handler_t {
    uint8_t group;
    uint8_t id;
    uint8_t min_length;  // shorter messages are ignored
    void (*handle)(int channel, const qvlink_message_t *msg);
};
extern const qvlink_handler_t k_qvlink_handlers[];
// Handles one message as if it had arrived on `channel` (the addressed 2/15).
void qvlink_dispatch(int channel, const qvlink_message_t *msg);
// 0/0 {0, 2, id}: the acknowledgement of control message 2/id.
void qvlink_send_ack(int channel, uint8_t id);
// 2/3 sub-commands 20-27 (qvlink_control.cpp); 1 when it was one.
int qvlink_sub_command(const uint8_t *payload, int len);
extern const int k_qvlink_handler_count;
