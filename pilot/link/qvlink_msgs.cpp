// qvlink messages handled by pilot: the table and its handlers. Replies go
// back on the channel the request came from.
#include <cstdio>
#include <cstring>

#include "link/link_transport.h"
#include "link/qvlink_commands.h"
#include "link/qvlink.h"

namespace {

// Replies built in this file leave through here, with the same last two arguments each time.
void send_now(int channel, uint8_t group, uint8_t id, const void *payload, uint8_t len) {
    qvlink_send_message(channel, group, id, payload, len, 1, 0);
}

void send_ack(int channel, uint8_t id) {
    qvlink_send_ack(channel, id);
}

void on_flow_version(int channel, const qvlink_message_t *) {
    uint8_t p[8] = {};
    uint16_t version = qvlink_flow_version();
    // The reply is 8 bytes: a constant 2, a zero, the version low byte first, then four zeros.
    // Version 0x0102 is sent as 02 00 02 01 followed by zeros.
    p[0] = 2;
    p[2] = static_cast<uint8_t>(version);
    p[3] = static_cast<uint8_t>(version >> 8);
    send_now(channel, QVLINK_GROUP_SYSTEM, 1, p, sizeof p);
}

void on_protocol_version(int channel, const qvlink_message_t *) {
    // One byte longer than the 20 sent, so the text is terminated inside the buffer. "0.0.2" fills
    // five bytes and the rest of the payload is zero.
    char text[21] = {};
    snprintf(text, sizeof text, "%d.%d.%d", 0, 0, 2);
    send_now(channel, QVLINK_GROUP_SYSTEM, 2, text, 20);
}

void on_heartbeat(int, const qvlink_message_t *) {
    qvlink_heartbeat_received();
}

void on_stream_rate(int channel, const qvlink_message_t *msg) {
    // The acknowledgement goes out before the new rate is applied. Reading two payload bytes below
    // relies on the minimum of 2 in this message's table row.
    send_ack(channel, 1);
    qvlink_stream_set_rate(channel, msg->payload[0], msg->payload[1]);
}

// 2/3: a flight command (a mode and its arguments), acknowledged first.
void on_flight_command(int channel, const qvlink_message_t *msg) {
    send_ack(channel, 3);
    // The length goes along because the table demands only the mode byte; the callee fills absent
    // argument bytes with zero.
    qvlink_flight_command(msg->payload, msg->length);
}

// 3/3: the app's server address (client role; the group already counted
// as a heartbeat).
void on_server_address(int, const qvlink_message_t *msg) {
    // The four address bytes are passed on in the order received, and the table row's minimum of 4
    // covers them.
    const uint8_t *a = msg->payload;
    link_transport_set_server(a[0], a[1], a[2], a[3]);
}

}  // namespace

// 0/0: acknowledgement of a control message, sent before it is acted on.
void qvlink_send_ack(int channel, uint8_t id) {
    // The acknowledged group is fixed to control, so this suits group 2 messages only.
    // Acknowledging 2/3 sends 00 02 03.
    const uint8_t ack[3] = {0, QVLINK_GROUP_CONTROL, id};
    send_now(channel, QVLINK_GROUP_SYSTEM, 0, ack, sizeof ack);
}

// Each row holds group, id, minimum payload length and handler. Handlers index fixed offsets
// without checking the length themselves, so a minimum must cover whatever its handler reads
// unconditionally. For 2/10 the 21 is one mode byte plus a 20-byte name, leaving the passphrase
// optional; for 2/6 the 4 covers just the duration, and motors not sent stay at zero. Rows are not
// sorted by id (2/3 follows 2/16), so a lookup cannot rely on order.
const qvlink_handler_t k_qvlink_handlers[] = {
    {QVLINK_GROUP_SYSTEM, 1, 0, on_flow_version},
    {QVLINK_GROUP_SYSTEM, 2, 0, on_protocol_version},
    {QVLINK_GROUP_SYSTEM, 3, 0, on_heartbeat},
    {QVLINK_GROUP_CONTROL, 0, 8, qvlink_on_app_sticks},
    {QVLINK_GROUP_CONTROL, 1, 2, on_stream_rate},
    {QVLINK_GROUP_CONTROL, 2, 2, qvlink_on_calibration},
    {QVLINK_GROUP_CONTROL, 6, 4, qvlink_on_motor_test},
    {QVLINK_GROUP_CONTROL, 7, 1, qvlink_on_headfree},
    {QVLINK_GROUP_CONTROL, 10, 21, qvlink_on_wifi_role},
    {QVLINK_GROUP_CONTROL, 11, 1, qvlink_on_ext_bytes},
    {QVLINK_GROUP_CONTROL, 15, 21, qvlink_on_addressed},
    {QVLINK_GROUP_CONTROL, 16, 0, qvlink_on_motor_code},
    {QVLINK_GROUP_CONTROL, 3, 1, on_flight_command},
    {QVLINK_GROUP_CONTROL, 8, 5, qvlink_on_mission_run},
    {QVLINK_GROUP_CONTROL, 9, 4, qvlink_on_mission_clock},
    {QVLINK_GROUP_MISSION, 0, 1, qvlink_on_mission_clear},
    {QVLINK_GROUP_MISSION, 1, 2, qvlink_on_mission_get},
    {QVLINK_GROUP_MISSION, 2, 19, qvlink_on_mission_set},
    {QVLINK_GROUP_MISSION, 3, 4, on_server_address},
    {QVLINK_GROUP_MISSION, 5, 23, qvlink_on_mission_set_addressed},
    {QVLINK_GROUP_PARAM, 1, 2, qvlink_on_param_get},
    {QVLINK_GROUP_PARAM, 2, QVLINK_PARAM_RECORD, qvlink_on_param_set},
    {QVLINK_GROUP_PARAM, 3, 1, qvlink_on_param_save},
    {QVLINK_GROUP_LOG, 0, 4, qvlink_on_log_request},
    {QVLINK_GROUP_LOG, 2, 0, qvlink_on_ignored},
    {QVLINK_GROUP_FILE, 0, 83, qvlink_on_upload_start},
    {QVLINK_GROUP_FILE, 1, 2 + QVLINK_UPLOAD_CHUNK, qvlink_on_upload_chunk},
    {QVLINK_GROUP_FILE, 3, 0, qvlink_on_ignored},
    {QVLINK_GROUP_FILE, 4, 0, qvlink_on_ignored},
};
// Derived from the array, so adding or removing a row needs no change here.
const int k_qvlink_handler_count =
    static_cast<int>(sizeof k_qvlink_handlers / sizeof k_qvlink_handlers[0]);
