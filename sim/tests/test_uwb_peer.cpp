// The simulated UWB receiver's frames, checked byte by byte.
#include <gtest/gtest.h>

#include <cstring>

#include "uwb_peer.h"

namespace {

// The nine ASCII digits are the customary CRC check input. The frame test compares frames with
// these same functions, so only these fixed results would show a wrong polynomial or start value.
TEST(UwbPeer, CrcCheckValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(sim::uwb_peer_crc8(check, sizeof check), 0x0B);
    EXPECT_EQ(sim::uwb_peer_crc16(check, sizeof check), 0x6F91);
}

TEST(UwbPeer, FrameLayout) {
    const auto f = sim::uwb_peer_frame(1.5f, -0.8f, 0.3f);
    ASSERT_EQ(f.size(), 42u);
    EXPECT_EQ(f[0], 0xA5);
    EXPECT_EQ(f[2], 29);
    EXPECT_EQ(f[9], sim::uwb_peer_crc8(f.data(), 9));
    EXPECT_EQ(f[10], 2);
    // The payload puts y before x. The fields start at odd offsets, so they are copied out instead
    // of read through a float pointer.
    float y, x, z;
    std::memcpy(&y, &f[11], 4);
    std::memcpy(&x, &f[15], 4);
    std::memcpy(&z, &f[19], 4);
    EXPECT_FLOAT_EQ(x, 1.5f);
    EXPECT_FLOAT_EQ(y, -0.8f);
    EXPECT_FLOAT_EQ(z, 0.3f);
    EXPECT_EQ(f[40] | (f[41] << 8), sim::uwb_peer_crc16(f.data(), 40));
}

TEST(UwbPeer, PiecesKeepTheStreamWholeAtFiftyHertz) {
    sim::UwbPeer p;
    p.x = 1.0f;
    std::vector<uint8_t> out;
    for (unsigned t = 0; t < 1000; t++) uwb_peer_tick(&p, t, 0.0f, &out);
    const auto f = sim::uwb_peer_frame(1.0f, 0.0f, 0.0f);
    // 10 s: 500 frames sent, at most a few still waiting.
    EXPECT_GE(out.size() + p.pending.size(), 500 * f.size());
    // The queue may hold 4 × 42 = 168 bytes and still take another frame, 210 in all, before a
    // piece of at least one byte leaves.
    EXPECT_LE(p.pending.size(), 4 * f.size() + 63);
    for (size_t i = 0; i + f.size() <= out.size(); i += f.size())
        ASSERT_EQ(0, std::memcmp(&out[i], f.data(), f.size())) << i;
}

}  // namespace
