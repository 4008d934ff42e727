// qvlink transfers: the parameter messages (group 4), the flight-log
// download (group 5) and the file upload (group 6), with the senders that run once per pass on the
// channel the request came from.
//
// Parameter record (48 bytes): uint16 total, uint16 index, 40-byte name
// (zero-padded), float32 value.
// Log chunk (239 bytes): int32 total chunks, int32 index (1-based), uint8
// byte count, 230 bytes of data (zero beyond the count).
//
// pilot-main never touches the log file: the pilot-io worker opens it,
// reads chunks ahead into a small ring and answers single-chunk requests;
// the pass sends what is ready while the link's outgoing queue is empty,
// so a slow reader loses nothing.
#pragma once

#include <cstdint>

#include "link/qvlink_frame.h"

constexpr int QVLINK_PARAM_RECORD = 48;
constexpr int QVLINK_LOG_DATA = 230;
constexpr int QVLINK_LOG_CHUNK = 239;
constexpr int QVLINK_LOG_PER_PASS = 5;

// Upload: 200-byte chunks into a buffer reserved at start (at most
// QVLINK_UPLOAD_MAX_CHUNKS); the worker writes the file beside its target
// and renames it into place.
constexpr int QVLINK_UPLOAD_CHUNK = 200;
constexpr int QVLINK_UPLOAD_MAX_CHUNKS = 5120;
constexpr int QVLINK_UPLOAD_PATH = 80;
constexpr float QVLINK_UPLOAD_STATUS_S = 0.2f;
constexpr float QVLINK_UPLOAD_SILENCE_S = 1.0f;

void qvlink_commands_init();
// One pass of the transfer senders; dt in seconds.
void qvlink_commands_update(float dt);

void qvlink_on_param_get(int channel, const qvlink_message_t *msg);
void qvlink_on_param_set(int channel, const qvlink_message_t *msg);
void qvlink_on_param_save(int channel, const qvlink_message_t *msg);
void qvlink_on_log_request(int channel, const qvlink_message_t *msg);
void qvlink_on_upload_start(int channel, const qvlink_message_t *msg);
void qvlink_on_upload_chunk(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_clear(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_get(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_set(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_set_addressed(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_run(int channel, const qvlink_message_t *msg);
void qvlink_on_mission_clock(int channel, const qvlink_message_t *msg);
void qvlink_on_app_sticks(int channel, const qvlink_message_t *msg);
void qvlink_on_calibration(int channel, const qvlink_message_t *msg);
void qvlink_on_motor_test(int channel, const qvlink_message_t *msg);
void qvlink_on_headfree(int channel, const qvlink_message_t *msg);
void qvlink_on_wifi_role(int channel, const qvlink_message_t *msg);
void qvlink_on_ext_bytes(int channel, const qvlink_message_t *msg);
void qvlink_on_addressed(int channel, const qvlink_message_t *msg);
void qvlink_on_motor_code(int channel, const qvlink_message_t *msg);
void qvlink_on_ignored(int channel, const qvlink_message_t *msg);
