// See serial_capture.h.
#include "serial_capture.h"

#include <cstdio>
#include <cstring>

namespace sim {

namespace {

// Appends serial traffic to one capture file, held open here between calls. Until an open
// succeeds, and after a close, captures are silently dropped; opening again closes the earlier
// file first.
FILE *g_cap = nullptr;

}  // namespace

bool serial_capture_open(const std::string &path) {
    serial_capture_close();
    g_cap = std::fopen(path.c_str(), "wb");
    return g_cap != nullptr;
}

void serial_capture(double t, int port, int dir, const uint8_t *data, size_t n) {
    if (!g_cap || n == 0) return;
    while (n > 0) {
        // The length field has 16 bits, so longer data is split: 70000 bytes become records of
        // 65535 and 4465 with the same time.
        const uint16_t len = static_cast<uint16_t>(n > 65535 ? 65535 : n);
        uint8_t head[12];
        std::memcpy(head, &t, 8);  // the simulator runs on little-endian hosts
        head[8] = static_cast<uint8_t>(port);
        head[9] = static_cast<uint8_t>(dir);
        head[10] = static_cast<uint8_t>(len & 0xFF);
        head[11] = static_cast<uint8_t>(len >> 8);
        std::fwrite(head, 1, sizeof head, g_cap);
        std::fwrite(data, 1, len, g_cap);
        data += len;
        n -= len;
    }
    std::fflush(g_cap);
}

void serial_capture_close() {
    if (g_cap) std::fclose(g_cap);
    g_cap = nullptr;
}

}  // namespace sim
