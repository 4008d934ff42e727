// UWB receiver frames: a 10-byte header closed by a CRC-8, a type byte, L
// payload bytes and a CRC-16/MCRF4XX over everything before it. Pure code:
// the parser takes one byte at a time and keeps its state between calls, so
// a frame may arrive split over any number of serial reads.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t UWB_SYNC = 0xA5;
constexpr uint8_t UWB_TYPE_POSITION = 2;
constexpr uint8_t UWB_POSITION_LEN = 29;
constexpr size_t UWB_HEADER_LEN = 10;
// Header, type, the 29-byte payload, the CRC-16.
constexpr size_t UWB_FRAME_MAX = UWB_HEADER_LEN + 1 + UWB_POSITION_LEN + 2;

// CRC-8, reflected polynomial 0x8C, initial 0xFF, no final XOR.
uint8_t uwb_crc8(const uint8_t *data, size_t len);
// CRC-16/MCRF4XX: reflected polynomial 0x8408, initial 0xFFFF, no final XOR.
uint16_t uwb_crc16(const uint8_t *data, size_t len);

struct uwb_position_t {
    float x, y, z;     // local frame, m
    float ex, ey, ez;  // second triple of the payload
};

struct uwb_parser_t {
    uint8_t buf[UWB_FRAME_MAX];
    size_t pos;  // bytes of the current frame held (0: hunting for the sync byte)
    uint8_t len;
};

void uwb_parser_reset(uwb_parser_t *p);
// Feeds one byte; returns 1 and fills `out` when it completed a type-2
// frame of length 29 whose two CRCs match. A header whose CRC-8 fails or
// whose length is not 29 is dropped at once (nothing of it is stored past
// the header) and the parser hunts for the next sync byte.
int uwb_parser_feed(uwb_parser_t *p, uint8_t byte, uwb_position_t *out);

// Builds a type-2 frame (42 bytes) for tests and the simulator.
size_t uwb_build_position(const uwb_position_t &pos, uint8_t *out);
