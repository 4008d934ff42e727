// qvlink frames: the checksum, the frame builder and the byte-wise parser.
//
// A frame is  FA | N | seq | group | id | payload (N bytes) | crc lo | crc hi
// (N + 7 bytes). The checksum is CRC-16/MCRF4XX over the bytes from N to
// the end of the payload; the start byte is not covered. Frames are sent
// with the sequence byte 1; received sequence bytes are ignored.
//
// Pure code: no I/O, no allocation, no global state. The parser keeps its
// state between calls, so a frame may arrive in any number of pieces, and
// a run of bytes may hold several frames: each completed frame is handed
// to the dispatch function before the next byte is looked at.
//
//     qvlink_parser_t p;
//     qvlink_parser_reset(&p);
//     qvlink_parser_feed(&p, bytes, n, on_message, ctx);
//
// A byte that does not fit its place (anything but FA while hunting, a
// wrong checksum byte) counts one error and sends the parser back to the
// hunt; that byte is not looked at again as a start byte.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t QVLINK_START = 0xFA;
constexpr int QVLINK_MAX_PAYLOAD = 255;
constexpr int QVLINK_OVERHEAD = 7;
constexpr int QVLINK_MAX_FRAME = QVLINK_MAX_PAYLOAD + QVLINK_OVERHEAD;  // 262

enum QvlinkGroup : uint8_t {
    QVLINK_GROUP_SYSTEM = 0,
    QVLINK_GROUP_TELEMETRY = 1,
    QVLINK_GROUP_CONTROL = 2,
    QVLINK_GROUP_MISSION = 3,
    QVLINK_GROUP_PARAM = 4,
    QVLINK_GROUP_LOG = 5,
    QVLINK_GROUP_FILE = 6,
};

// Parser states (the wire-independent numbering 1-9).
enum QvlinkParserState : uint8_t {
    QVLINK_PARSE_HUNT = 1,
    QVLINK_PARSE_LENGTH = 2,
    QVLINK_PARSE_SEQUENCE = 3,
    QVLINK_PARSE_GROUP = 4,
    QVLINK_PARSE_ID = 5,
    QVLINK_PARSE_PAYLOAD = 6,
    QVLINK_PARSE_CRC_LOW = 7,
    QVLINK_PARSE_CRC_HIGH = 8,
    QVLINK_PARSE_COMPLETE = 9,
};

struct qvlink_message_t {
    uint8_t length;
    uint8_t sequence;
    uint8_t group;
    uint8_t id;
    uint8_t payload[QVLINK_MAX_PAYLOAD];
};

struct qvlink_parser_t {
    uint8_t state;
    uint8_t index;  // payload bytes stored so far
    uint16_t crc;   // running checksum
    uint16_t errors;
    qvlink_message_t msg;
};

// CRC-16/MCRF4XX (reflected 0x1021, no final xor), continued from `crc`
// (0xFFFF to start).
uint16_t qvlink_crc(const uint8_t *data, size_t len, uint16_t crc = 0xFFFF);

// Writes the frame of (group, id, payload[0..len)) into `out` (at least
// len + 7 bytes) and returns its length.
int qvlink_frame_build(uint8_t *out, uint8_t group, uint8_t id, const void *payload, uint8_t len);

typedef void (*QvlinkDispatch)(const qvlink_message_t *msg, void *ctx);

void qvlink_parser_reset(qvlink_parser_t *p);
void qvlink_parser_feed(qvlink_parser_t *p, const uint8_t *data, size_t len,
                        QvlinkDispatch dispatch, void *ctx);
