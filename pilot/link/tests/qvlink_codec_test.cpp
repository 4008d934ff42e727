// The qvlink codec against known frames and byte tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "link/qvlink_frame.h"
#include "link/qvlink_telemetry.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds frames with the code under test, so the parser tests alone could not notice an error
// shared by builder and parser; the literal bytes in KnownVectors pin the format. The payload may
// hold at most 255 bytes, as its size is cast to one byte.
Bytes frame(uint8_t group, uint8_t id, const Bytes &payload) {
    uint8_t out[QVLINK_MAX_FRAME];
    int n =
        qvlink_frame_build(out, group, id, payload.data(), static_cast<uint8_t>(payload.size()));
    return Bytes(out, out + n);
}

struct Seen {
    std::vector<qvlink_message_t> msgs;
};

void collect(const qvlink_message_t *m, void *ctx) {
    static_cast<Seen *>(ctx)->msgs.push_back(*m);
}

TEST(QvlinkCrc, KnownVectors) {
    const char *check = "123456789";
    EXPECT_EQ(qvlink_crc(reinterpret_cast<const uint8_t *>(check), 9), 0x6F91);
    // The bytes are the start byte FA, the payload length, a byte that is 01 in both frames,
    // group, id, payload and two checksum bytes: 7 bytes around the payload.
    EXPECT_EQ(frame(0, 3, {0}), (Bytes{0xFA, 0x01, 0x01, 0x00, 0x03, 0x00, 0x1F, 0x0D}));
    EXPECT_EQ(frame(2, 1, {0, 10}), (Bytes{0xFA, 0x02, 0x01, 0x02, 0x01, 0x00, 0x0A, 0x92, 0xC7}));
}

// Each case: the bytes fed in pieces, the (group, id) dispatched in order,
// the error count after.
struct ParseCase {
    const char *name;
    std::vector<Bytes> pieces;
    std::vector<std::pair<int, int>> expect;
    int errors;
};

TEST(QvlinkParser, Table) {
    Bytes hb = frame(0, 3, {0});
    Bytes ver = frame(0, 2, {});
    Bytes swapped = hb;
    // The first checksum byte is now wrong, which rejects the frame (one error), and the second is
    // then skipped as garbage while hunting (another), hence the 2 expected below.
    std::swap(swapped[6], swapped[7]);
    Bytes big(255);
    // The longest payload the length byte can state; it also contains the value FA at index 250,
    // which must pass as data.
    for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<uint8_t>(i);
    Bytes bigf = frame(5, 1, big);
    Bytes two = ver;
    two.insert(two.end(), hb.begin(), hb.end());
    // FA as a wrong checksum byte: rejected, and not taken as a start byte.
    Bytes bad_fa = hb;
    bad_fa[6] = 0xFA;
    std::vector<ParseCase> cases = {
        {"single", {hb}, {{0, 3}}, 0},
        {"garbage first", {{0x00, 0x11, 0xFB}, hb}, {{0, 3}}, 3},
        {"split at every byte", {}, {{0, 3}}, 0},
        {"two in one read", {two}, {{0, 2}, {0, 3}}, 0},
        {"empty payload", {ver}, {{0, 2}}, 0},
        {"swapped checksum, then good", {swapped, hb}, {{0, 3}}, 2},
        {"rejected FA not reused", {bad_fa, hb}, {{0, 3}}, 2},
        {"255-byte payload", {bigf}, {{5, 1}}, 0},
    };
    // Index 2 is the "split at every byte" case, whose pieces are filled in here. A case inserted
    // before it would receive these pieces instead.
    for (size_t i = 0; i < hb.size(); i++) cases[2].pieces.push_back(Bytes{hb[i]});
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.name);
        qvlink_parser_t p;
        qvlink_parser_reset(&p);
        Seen seen;
        for (const Bytes &piece : c.pieces)
            qvlink_parser_feed(&p, piece.data(), piece.size(), collect, &seen);
        ASSERT_EQ(seen.msgs.size(), c.expect.size());
        for (size_t k = 0; k < c.expect.size(); k++) {
            EXPECT_EQ(seen.msgs[k].group, c.expect[k].first);
            EXPECT_EQ(seen.msgs[k].id, c.expect[k].second);
        }
        EXPECT_EQ(p.errors, c.errors);
        // Every case ends on a complete frame, so the parser must be looking for a start byte
        // again.
        EXPECT_EQ(p.state, QVLINK_PARSE_HUNT);
    }
}

// The parser has to keep its state between two feeds wherever the cut falls. The frame has 6 + 7 =
// 13 bytes, so 12 cuts are tried, and the FA bytes in the payload must not restart it.
TEST(QvlinkParser, FrameSplitAtEveryPositionKeepsPayload) {
    Bytes payload = {1, 2, 3, 0xFA, 0xFA, 4};
    Bytes f = frame(4, 2, payload);
    for (size_t cut = 1; cut < f.size(); cut++) {
        qvlink_parser_t p;
        qvlink_parser_reset(&p);
        Seen seen;
        qvlink_parser_feed(&p, f.data(), cut, collect, &seen);
        qvlink_parser_feed(&p, f.data() + cut, f.size() - cut, collect, &seen);
        ASSERT_EQ(seen.msgs.size(), 1u) << "cut " << cut;
        EXPECT_EQ(Bytes(seen.msgs[0].payload, seen.msgs[0].payload + seen.msgs[0].length), payload);
    }
}

TEST(QvlinkTelemetry, Lengths) {
    const int lengths[] = {53, 19, 25, 6, 2, 16, 32, 10, 20, 8, 21};
    qvlink_telemetry_t t = {};
    for (int id = 0; id < QVLINK_STREAM_COUNT; id++) {
        uint8_t out[64];
        EXPECT_EQ(qvlink_telemetry_encode(id, t, out), lengths[id]) << id;
    }
    uint8_t out[64];
    EXPECT_EQ(qvlink_telemetry_encode(11, t, out), 0);
}

TEST(QvlinkTelemetry, FixedAndScaledFields) {
    qvlink_telemetry_t t = {};
    uint8_t out[64];
    qvlink_telemetry_encode(9, t, out);
    // The struct is all zero here, so the nonzero bytes are put in by the encoder itself.
    EXPECT_EQ(Bytes(out, out + 8), (Bytes{1, 21, 1, 0, 0, 0, 0, 0}));
    t.loc_x = -1.239f;
    t.loc_y = 400.0f;  // beyond int16 at x100
    t.link_height = std::numeric_limits<float>::quiet_NaN();
    t.batt_voltage = 12.59f;
    t.mission_time = 1.25f;
    t.device_id = 0x12345678;
    t.mission_clock = 2.5f;
    ASSERT_EQ(qvlink_telemetry_encode(8, t, out), 20);
    // The multi-byte fields are little-endian. -1.239 x 100 truncates to -123, bytes 85 FF; 40000
    // saturates to 32767, bytes FF 7F; the NaN height gives 0; 1.25 s and 2.5 s become 125 and
    // 250; 12.59 V becomes 12.
    Bytes want = {0x85, 0xFF, 0xFF, 0x7F, 0,    0,    125, 0, 0, 0,
                  12,   0,    0x78, 0x56, 0x34, 0x12, 250, 0, 0, 0};
    EXPECT_EQ(Bytes(out, out + 20), want);
}

TEST(QvlinkTelemetry, Saturation) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // -32768.9 truncates to a value still in the int16 range, and -0.9 truncates to 0 even for the
    // unsigned type. Converting an out-of-range float to an integer is undefined in C++, so the
    // limits have to act before the cast.
    struct Case {
        float v;
        int i16, u8;
    } cases[] = {
        {99999.9f, 32767, 255}, {-32768.9f, -32768, 0}, {-1e9f, -32768, 0}, {nan, 0, 0},
        {inf, 32767, 255},      {-inf, -32768, 0},      {-0.9f, 0, 0},      {254.9f, 254, 254},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(qvlink_sat_i16(c.v), c.i16) << c.v;
        EXPECT_EQ(qvlink_sat_u8(c.v), c.u8) << c.v;
    }
    EXPECT_EQ(qvlink_sat_u32(1e12f), 4294967295u);
    EXPECT_EQ(qvlink_sat_u16(nan), 0);
}

TEST(QvlinkTelemetry, AttitudeLayout) {
    qvlink_telemetry_t t = {};
    t.roll = 1.5f;
    t.pitch = -2.0f;
    t.height = 3.25f;
    t.mode = 3;
    t.batt_percent = 87.9f;
    t.batt_voltage = 3.96f;
    t.armed = 1;
    t.loc_y = 7.0f;
    t.axis_type = 4;
    uint8_t out[64];
    ASSERT_EQ(qvlink_telemetry_encode(0, t, out), 53);
    float f;
    memcpy(&f, out + 0, 4);
    EXPECT_EQ(f, 1.5f);
    memcpy(&f, out + 4, 4);
    EXPECT_EQ(f, -2.0f);
    // Eight floats (three angles, three velocities, two positions) precede the height, which puts
    // it at 8 x 4 = 32.
    memcpy(&f, out + 32, 4);
    EXPECT_EQ(f, 3.25f);
    // Percent 87.9 truncates to 87, and 3.96 V is sent in tenths: 39.6 becomes 39. Message 1/8
    // carries the same voltage in whole volts.
    EXPECT_EQ(Bytes(out + 36, out + 43), (Bytes{0, 3, 87, 39, 0, 0, 1}));
    // loc_y starts at the odd offset 47, so it is read with memcpy and not through a float
    // pointer.
    memcpy(&f, out + 47, 4);
    EXPECT_EQ(f, 7.0f);
    EXPECT_EQ(out[51], 4);
    EXPECT_EQ(out[52], 2);
}

}  // namespace
