/*
 * Builds outgoing frames and takes incoming bytes apart, with both directions sharing one per-byte
 * checksum step. All parsing state lives in the caller's struct, which must be reset before its
 * first feed. A start byte opens a frame, the length decides how many payload bytes are stored,
 * and both checksum bytes must match before the message is dispatched.
 */
#include "link/qvlink_frame.h"

#include <cstring>

namespace {

// Table-free update for one byte. From 0xFFFF with byte 0x00, tmp goes 0xFF then 0x0F, and the
// result is 0x0F87.
inline uint16_t crc_step(uint16_t crc, uint8_t byte) {
    uint8_t tmp = static_cast<uint8_t>(byte ^ (crc & 0xFF));
    tmp = static_cast<uint8_t>(tmp ^ (tmp << 4));
    return static_cast<uint16_t>((crc >> 8) ^ (tmp << 8) ^ (tmp << 3) ^ (tmp >> 4));
}

// The checksum and any half-filled message stay as they are; the next frame overwrites them. The
// 16-bit error count wraps to 0 after 65535.
void reject(qvlink_parser_t *p) {
    p->errors++;
    p->state = QVLINK_PARSE_HUNT;
    p->index = 0;
}

}  // namespace

uint16_t qvlink_crc(const uint8_t *data, size_t len, uint16_t crc) {
    for (size_t i = 0; i < len; i++) crc = crc_step(crc, data[i]);
    return crc;
}

int qvlink_frame_build(uint8_t *out, uint8_t group, uint8_t id, const void *payload, uint8_t len) {
    out[0] = QVLINK_START;
    out[1] = len;
    out[2] = 1;
    out[3] = group;
    out[4] = id;
    // With a length of 0 the payload pointer is not used, so it may be null.
    if (len) memcpy(out + 5, payload, len);
    // Covers the four header bytes after the start byte plus the payload; for a 3-byte payload
    // that is 7 bytes, with the checksum in out[8] and out[9].
    uint16_t crc = qvlink_crc(out + 1, 4u + len);
    out[5 + len] = static_cast<uint8_t>(crc & 0xFF);
    out[6 + len] = static_cast<uint8_t>(crc >> 8);
    return len + QVLINK_OVERHEAD;
}

void qvlink_parser_reset(qvlink_parser_t *p) {
    p->state = QVLINK_PARSE_HUNT;
    p->index = 0;
    p->crc = 0xFFFF;
    p->errors = 0;
}

void qvlink_parser_feed(qvlink_parser_t *p, const uint8_t *data, size_t len,
                        QvlinkDispatch dispatch, void *ctx) {
    for (size_t i = 0; i < len; i++) {
        uint8_t b = data[i];
        switch (p->state) {
            case QVLINK_PARSE_HUNT:
                if (b != QVLINK_START) {
                    reject(p);
                    break;
                }
                p->crc = 0xFFFF;
                p->index = 0;
                p->state = QVLINK_PARSE_LENGTH;
                break;
            case QVLINK_PARSE_LENGTH:
                p->msg.length = b;
                p->crc = crc_step(p->crc, b);
                p->state = QVLINK_PARSE_SEQUENCE;
                break;
            case QVLINK_PARSE_SEQUENCE:
                p->msg.sequence = b;
                p->crc = crc_step(p->crc, b);
                p->state = QVLINK_PARSE_GROUP;
                break;
            case QVLINK_PARSE_GROUP:
                p->msg.group = b;
                p->crc = crc_step(p->crc, b);
                p->state = QVLINK_PARSE_ID;
                break;
            case QVLINK_PARSE_ID:
                p->msg.id = b;
                p->crc = crc_step(p->crc, b);
                // An empty payload must skip the payload state, which stores a byte before it
                // compares the index.
                p->state = p->msg.length ? QVLINK_PARSE_PAYLOAD : QVLINK_PARSE_CRC_LOW;
                break;
            case QVLINK_PARSE_PAYLOAD:
                // At most 255 bytes are stored, so the last write is at offset 254 and the 8-bit
                // index stops at 255 without wrapping.
                p->msg.payload[p->index++] = b;
                p->crc = crc_step(p->crc, b);
                if (p->index >= p->msg.length) p->state = QVLINK_PARSE_CRC_LOW;
                break;
            case QVLINK_PARSE_CRC_LOW:
                if (b != (p->crc & 0xFF)) {
                    reject(p);
                    break;
                }
                p->state = QVLINK_PARSE_CRC_HIGH;
                break;
            case QVLINK_PARSE_CRC_HIGH:
                if (b != (p->crc >> 8)) {
                    reject(p);
                    break;
                }
                p->state = QVLINK_PARSE_COMPLETE;
                // The callback gets the parser's own message buffer, which the next frame
                // overwrites, so data needed later must be copied. With a null dispatch, a valid
                // frame is simply dropped.
                if (dispatch) dispatch(&p->msg, ctx);
                p->state = QVLINK_PARSE_HUNT;
                p->index = 0;
                break;
            default:
                p->state = QVLINK_PARSE_HUNT;
                p->index = 0;
                break;
        }
    }
}
