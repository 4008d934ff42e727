// The simulated UWB receiver on ttyS0: a type-2 position frame (42 bytes)
// every 20 ms, handed to the line in pieces of 1 to 63 bytes so that frames
// reach pilot split at any boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace sim {

uint8_t uwb_peer_crc8(const uint8_t *data, size_t len);
uint16_t uwb_peer_crc16(const uint8_t *data, size_t len);

// One frame: header, type 2, the 29-byte payload (y, x, z, a spare word,
// a second y, x, z triple and a spare byte), CRC-16.
std::vector<uint8_t> uwb_peer_frame(float x, float y, float z);

struct UwbPeer {
    float x = 0, y = 0;
    std::vector<uint8_t> pending;
    std::mt19937 rng{1};
};

// One 10 ms instant: a new frame every second instant, then the next piece
// of what waits (appended to `out`). Never holds more than a few frames.
void uwb_peer_tick(UwbPeer *p, unsigned tick, float z, std::vector<uint8_t> *out);

}  // namespace sim
