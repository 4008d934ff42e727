// The radio link's bytes: the parser in both modes over byte tables, the
// frames built, and the telemetry replies with their saturated fields.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "input/radio_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds a co-processor frame with the payload padded with zeros to twelve bytes; the copy has no
// bound, so callers pass at most twelve.
Bytes rx(uint8_t tag, const Bytes &payload) {
    uint8_t pl[12] = {};
    for (size_t i = 0; i < payload.size(); i++) pl[i] = payload[i];
    uint8_t f[16];
    radio_build_rx_frame(tag, pl, f);
    return Bytes(f, f + 16);
}

// Tags of the frames the parser hands out for `bytes`.
std::vector<int> tags(RadioParseMode mode, const Bytes &bytes) {
    // A new parser for each call keeps a half-read frame from leaking into the next case.
    radio_parser_t p;
    radio_parser_reset(&p, mode);
    std::vector<int> out;
    for (uint8_t b : bytes)
        if (radio_parser_feed(&p, b)) out.push_back(p.tag);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

TEST(RadioParser, ByteTables) {
    Bytes bad = rx(3, {1, 2});
    // Flipping one bit of the checksum guarantees a mismatch: 3 + 1 + 2 gives 0x06, sent as 0x86.
    bad[15] ^= 0x80;
    struct Case {
        const char *name;
        Bytes bytes;
        std::vector<int> own, all;
    };
    // Tags 99 and 100 pin the upper edge of the remote's range: 99 comes out, 100 does not. The
    // third sync byte case checks that an extra 0xFD does not shift the tag, and the bad checksum
    // case that the parser recovers for the very next frame.
    const Case cases[] = {
        {"own frame", rx(0xFB, {5}), {0xFB}, {0xFB}},
        {"remote frame", rx(42, {1}), {}, {42}},
        {"tag 99 and 100", cat({rx(99, {1}), rx(100, {1})}), {}, {99}},
        {"tag 150", rx(150, {1}), {}, {}},
        {"bad checksum then good", cat({bad, rx(3, {1})}), {}, {3}},
        {"third sync byte", cat({{0xFD}, rx(0xFB, {4})}), {0xFB}, {0xFB}},
        {"lone sync then frame", cat({{0xFD, 0x00}, rx(7, {2})}), {}, {7}},
        {"two back to back", cat({rx(0xFB, {6}), rx(1, {1})}), {0xFB}, {0xFB, 1}},
        {"outgoing sync ignored", cat({{0xFC, 0xFC, 0xFB}, rx(2, {1})}), {}, {2}},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(tags(RADIO_PARSE_OWN, c.bytes), c.own) << c.name;
        EXPECT_EQ(tags(RADIO_PARSE_ALL, c.bytes), c.all) << c.name;
    }
}

TEST(RadioParser, PayloadAndChecksum) {
    // The payload is chosen to overflow a byte: with the tag the sum is 801, which leaves 33
    // modulo 256.
    const Bytes f = rx(17, {1, 0xF4, 0x01, 0x00, 0x00, 0xE8, 0x03, 0x20, 0x03, 4, 9, 0xFF});
    // Checksum: the tag and the twelve payload bytes, modulo 256.
    int sum = 17;
    for (int i = 3; i < 15; i++) sum += f[static_cast<size_t>(i)];
    EXPECT_EQ(f[15], sum % 256);
    radio_parser_t p;
    radio_parser_reset(&p, RADIO_PARSE_ALL);
    int frames = 0;
    // The feed must return 1 just on the byte that completes the frame, so the sum over the
    // sixteen bytes is 1.
    for (uint8_t b : f) frames += radio_parser_feed(&p, b);
    EXPECT_EQ(frames, 1);
    EXPECT_EQ(Bytes(p.payload, p.payload + 12), Bytes(f.begin() + 3, f.begin() + 15));
    EXPECT_EQ(p.bad_sums, 0u);
}

TEST(RadioFrames, OutgoingFrame) {
    const uint8_t data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 250};
    uint8_t f[16];
    radio_build_frame(0x21, data, f);
    // The sum leaves out the two 0xFC bytes: 33 + 66 + 250 is 349, which leaves 93.
    const Bytes want = {
        0xFC, 0xFC, 0x21, 1, 2,  3,  4,   5,
        6,    7,    8,    9, 10, 11, 250, static_cast<uint8_t>((0x21 + 66 + 250) % 256)};
    EXPECT_EQ(Bytes(f, f + 16), want);
}

// Reads a signed field, low byte first; the cast restores the sign, so 0x39 0xFF is 65337 and
// becomes -199.
int16_t le16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

TEST(RadioReplies, AttitudeKind) {
    // Angles travel in tenths of a degree, cut toward zero: 20.04 becomes 200 and -19.96 becomes
    // -199, not -200.
    const radio_attitude_reply_t v = {20.04f, -19.96f, -179.5f, 74.0f, 3, 40};
    uint8_t d[12];
    radio_reply_attitude(&v, d);
    EXPECT_EQ(d[0], 1);
    EXPECT_EQ(le16(d + 1), 200);
    EXPECT_EQ(le16(d + 3), -199);
    EXPECT_EQ(le16(d + 5), -1795);
    EXPECT_EQ(d[7], 74);
    EXPECT_EQ(d[8], 3);
    EXPECT_EQ(d[9], 2);
    EXPECT_EQ(d[10], 40);
    EXPECT_EQ(d[11], 3);
}

TEST(RadioReplies, MotionKind) {
    // Speeds are sent times 100 in one byte: -2.0 must come out as -120, where saturation alone
    // would give -128. Position and height use the same factor in 16 bits.
    const radio_motion_reply_t v = {{0.5f, -2.0f, 1.21f}, {1.5f, -3.25f}, 2.75f};
    uint8_t d[12];
    radio_reply_motion(&v, d);
    EXPECT_EQ(d[0], 9);
    EXPECT_EQ(static_cast<int8_t>(d[1]), 50);
    EXPECT_EQ(static_cast<int8_t>(d[2]), -120);  // constrained to 1.2 m/s first
    EXPECT_EQ(static_cast<int8_t>(d[3]), 120);
    EXPECT_EQ(le16(d + 4), 150);
    EXPECT_EQ(le16(d + 6), -325);
    EXPECT_EQ(le16(d + 8), 275);
    EXPECT_EQ(d[10], 0);
    EXPECT_EQ(d[11], 0);
}

TEST(RadioReplies, ImuKind) {
    const uint8_t rep[11] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
    uint8_t d[12];
    radio_reply_imu(rep, d);
    EXPECT_EQ(Bytes(d, d + 12), Bytes({10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

// Values beyond a field take its limit and NaN gives 0, the same on every
// target.
TEST(RadioReplies, ValuesSaturateIntoTheirFields) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float v;
        int s16, s8, u8;
    };
    // Fractions are dropped toward zero, so 32767.4 still fits 16 bits and 126.9 gives 126 in all
    // three widths, while negative values give 0 in the unsigned byte.
    const Case cases[] = {
        {0.0f, 0, 0, 0},
        {99999.9f * 100.0f, 32767, 127, 255},
        {-32800.0f, -32768, -128, 0},
        {32767.4f, 32767, 127, 255},
        {-1234.7f, -1234, -128, 0},
        {126.9f, 126, 126, 126},
        {300.0f, 300, 127, 255},
        {nan, 0, 0, 0},
        {inf, 32767, 127, 255},
        {-inf, -32768, -128, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(radio_sat16(c.v), c.s16) << c.v;
        EXPECT_EQ(radio_sat8(c.v), c.s8) << c.v;
        EXPECT_EQ(radio_satu8(c.v), c.u8) << c.v;
    }
    // In the replies: height 99999.9 m, a position beyond -327 m, NaN.
    const radio_motion_reply_t m = {{nan, 0, 0}, {-400.0f, nan}, 99999.9f};
    uint8_t d[12];
    radio_reply_motion(&m, d);
    EXPECT_EQ(d[1], 0);
    // -400 m times 100 is -40000, below the lowest 16-bit value.
    EXPECT_EQ(le16(d + 4), -32768);
    EXPECT_EQ(le16(d + 6), 0);
    EXPECT_EQ(le16(d + 8), 32767);
    const radio_attitude_reply_t a = {nan, 5000.0f, -5000.0f, 300.0f, 0, 40};
    radio_reply_attitude(&a, d);
    EXPECT_EQ(le16(d + 1), 0);
    EXPECT_EQ(le16(d + 3), 32767);
    EXPECT_EQ(le16(d + 5), -32768);
    EXPECT_EQ(d[7], 255);
}

}  // namespace
