/*
 * Builds 42-byte position frames and turns them into a byte stream cut at random places. Each even
 * tick queues a frame closed by its checksums, and every tick moves a piece from the front of the
 * queue to the output. The queue and the random generator live in the caller's UwbPeer, so a run
 * repeats exactly from the same start.
 */
#include "uwb_peer.h"

#include <algorithm>
#include <cstring>

namespace sim {

uint8_t uwb_peer_crc8(const uint8_t *data, size_t len) {
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? static_cast<uint8_t>((crc >> 1) ^ 0x8C) : crc >> 1;
    }
    return crc;
}

uint16_t uwb_peer_crc16(const uint8_t *data, size_t len) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; i++) {
        crc ^= data[i];
        for (int b = 0; b < 8; b++)
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0x8408) : crc >> 1;
    }
    return crc;
}

namespace {

void put_float(std::vector<uint8_t> *f, float v) {
    uint8_t b[4];
    std::memcpy(b, &v, 4);  // the board and the host are little-endian
    f->insert(f->end(), b, b + 4);
}

}  // namespace

std::vector<uint8_t> uwb_peer_frame(float x, float y, float z) {
    // The 29 counts seven floats and the spare byte, 7 × 4 + 1, but not the type byte.
    std::vector<uint8_t> f = {0xA5, 0x01, 29, 0, 0, 0, 0, 0, 0};
    f.push_back(uwb_peer_crc8(f.data(), f.size()));
    f.push_back(2);
    for (float v : {y, x, z, 0.0f, y, x, z}) put_float(&f, v);
    f.push_back(0);
    const uint16_t crc = uwb_peer_crc16(f.data(), f.size());
    f.push_back(static_cast<uint8_t>(crc));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    return f;
}

void uwb_peer_tick(UwbPeer *p, unsigned tick, float z, std::vector<uint8_t> *out) {
    if (tick % 2 == 0) {
        const std::vector<uint8_t> f = uwb_peer_frame(p->x, p->y, z);
        if (p->pending.size() > 4 * f.size()) p->pending.clear();  // nobody reads
        p->pending.insert(p->pending.end(), f.begin(), f.end());
    }
    // A piece averages 32 bytes a tick against 21 queued, so the backlog normally drains.
    const size_t n = std::min(p->pending.size(), static_cast<size_t>(1 + p->rng() % 63));
    out->insert(out->end(), p->pending.begin(), p->pending.begin() + static_cast<long>(n));
    p->pending.erase(p->pending.begin(), p->pending.begin() + static_cast<long>(n));
}

}  // namespace sim
