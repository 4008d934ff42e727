/*
 * Turns a stream of single bytes into position records, and builds the same frames in the other
 * direction. The parser gathers bytes in its own buffer, tests the header once ten are in, then
 * waits for the rest and writes the output only after the CRC-16 matches. Both directions share
 * offsets and byte order, so a change to one needs the same change in the other.
 */
#include "sensing/uwb_frame.h"

#include <cstring>

namespace {

struct Crc8Table {
    uint8_t t[256];
    // Runs the eight shift steps once per byte value so that uwb_crc8 needs a single lookup per
    // byte; entry 1 works out as 0x5E.
    Crc8Table() {
        for (int i = 0; i < 256; i++) {
            uint8_t c = static_cast<uint8_t>(i);
            for (int b = 0; b < 8; b++)
                c = (c & 1) ? static_cast<uint8_t>((c >> 1) ^ 0x8C) : c >> 1;
            t[i] = c;
        }
    }
};

const Crc8Table k_crc8;

float get_f32(const uint8_t *p) {
    uint32_t u = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    float f;
    std::memcpy(&f, &u, sizeof f);
    return f;
}

void put_f32(uint8_t *p, float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(u >> (8 * i));
}

}  // namespace

uint8_t uwb_crc8(const uint8_t *data, size_t len) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < len; i++) crc = k_crc8.t[crc ^ data[i]];
    return crc;
}

uint16_t uwb_crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

void uwb_parser_reset(uwb_parser_t *p) {
    std::memset(p, 0, sizeof *p);
}

int uwb_parser_feed(uwb_parser_t *p, uint8_t byte, uwb_position_t *out) {
    if (p->pos == 0) {
        if (byte == UWB_SYNC) p->buf[p->pos++] = byte;
        return 0;
    }
    p->buf[p->pos++] = byte;
    if (p->pos == UWB_HEADER_LEN) {
        // Only the one frame length this receiver sends is kept; a header
        // announcing any other never has its payload stored.
        if (uwb_crc8(p->buf, UWB_HEADER_LEN - 1) != p->buf[9] || p->buf[2] != UWB_POSITION_LEN) {
            p->pos = 0;
            return 0;
        }
        p->len = p->buf[2];
        return 0;
    }
    // A whole frame is 10 + 1 + 29 + 2 = 42 bytes, exactly the buffer size; the length check above
    // keeps pos within it.
    if (p->pos < UWB_HEADER_LEN + 1 + p->len + 2) return 0;
    const size_t body = UWB_HEADER_LEN + 1 + p->len;
    // Cleared before the checks, so the next byte starts a new hunt whether or not this frame is
    // accepted.
    p->pos = 0;
    const uint16_t crc = static_cast<uint16_t>(p->buf[body] | (p->buf[body + 1] << 8));
    if (uwb_crc16(p->buf, body) != crc || p->buf[UWB_HEADER_LEN] != UWB_TYPE_POSITION) return 0;
    const uint8_t *pl = p->buf + UWB_HEADER_LEN + 1;
    // In the payload y comes before x, and ey before ex. Bytes 12 to 15 and 28 are not read.
    out->y = get_f32(pl + 0);
    out->x = get_f32(pl + 4);
    out->z = get_f32(pl + 8);
    out->ey = get_f32(pl + 16);
    out->ex = get_f32(pl + 20);
    out->ez = get_f32(pl + 24);
    return 1;
}

size_t uwb_build_position(const uwb_position_t &pos, uint8_t *out) {
    // Bytes not set below stay zero but still count in the CRCs; `out` must have room for 42
    // bytes.
    std::memset(out, 0, UWB_FRAME_MAX);
    out[0] = UWB_SYNC;
    out[2] = UWB_POSITION_LEN;
    out[9] = uwb_crc8(out, 9);
    out[10] = UWB_TYPE_POSITION;
    uint8_t *pl = out + 11;
    put_f32(pl + 0, pos.y);
    put_f32(pl + 4, pos.x);
    put_f32(pl + 8, pos.z);
    put_f32(pl + 16, pos.ey);
    put_f32(pl + 20, pos.ex);
    put_f32(pl + 24, pos.ez);
    const size_t body = UWB_HEADER_LEN + 1 + UWB_POSITION_LEN;
    const uint16_t crc = uwb_crc16(out, body);
    out[body] = static_cast<uint8_t>(crc);
    out[body + 1] = static_cast<uint8_t>(crc >> 8);
    return body + 2;
}
