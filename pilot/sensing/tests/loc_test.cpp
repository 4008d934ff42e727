// UWB frames, the slot-11 receiver's filters and the local-positioning
// module's life cycle.
#include <cmath>
#include <cstring>
#include <random>

#include "sensing/loc.h"
#include "sensing/links.h"
#include "sensing/uwb_frame.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

Bytes frame(float x, float y, float z = 1.0f) {
    uwb_position_t p = {x, y, z, x + 0.5f, y + 0.5f, z + 0.5f};
    Bytes b(UWB_FRAME_MAX);
    b.resize(uwb_build_position(p, b.data()));
    return b;
}

// Restores the frame's CRCs after an edit.
void reseal(Bytes &b) {
    b[9] = uwb_crc8(b.data(), 9);
    const size_t body = b.size() - 2;
    const uint16_t c = uwb_crc16(b.data(), body);
    b[body] = static_cast<uint8_t>(c);
    b[body + 1] = static_cast<uint8_t>(c >> 8);
}

int feed_all(uwb_parser_t *p, const Bytes &b, uwb_position_t *out) {
    int n = 0;
    for (uint8_t c : b) n += uwb_parser_feed(p, c, out);
    return n;
}

TEST(UwbFrame, CrcCheckValues) {
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(uwb_crc8(check, sizeof check), 0x0B);
    EXPECT_EQ(uwb_crc16(check, sizeof check), 0x6F91);
}

TEST(UwbFrame, GoodFrameDecodesYFirst) {
    uwb_parser_t p;
    uwb_parser_reset(&p);
    uwb_position_t out{};
    Bytes b = frame(1.5f, -0.8f, 2.0f);
    ASSERT_EQ(b.size(), 42u);
    ASSERT_EQ(feed_all(&p, b, &out), 1);
    EXPECT_FLOAT_EQ(out.x, 1.5f);
    EXPECT_FLOAT_EQ(out.y, -0.8f);
    EXPECT_FLOAT_EQ(out.z, 2.0f);
    EXPECT_FLOAT_EQ(out.ex, 2.0f);
    EXPECT_FLOAT_EQ(out.ey, -0.3f);
    EXPECT_FLOAT_EQ(out.ez, 2.5f);
    // y is the first payload word.
    float y;
    std::memcpy(&y, &b[11], 4);
    EXPECT_FLOAT_EQ(y, -0.8f);
}

TEST(UwbFrame, BadFramesAreDroppedAndTheNextGoodOneIsTaken) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes b = frame(3, 4);
        b[5] ^= 0x01;  // header byte, CRC-8 now wrong
        cases.push_back({"crc8 bit", b});
    }
    {
        Bytes b = frame(3, 4);
        b[9] ^= 0x80;
        cases.push_back({"crc8 byte", b});
    }
    {
        Bytes b = frame(3, 4);
        b[20] ^= 0x10;  // payload, CRC-16 now wrong
        cases.push_back({"payload bit", b});
    }
    {
        Bytes b = frame(3, 4);
        b[41] ^= 0x01;
        cases.push_back({"crc16 bit", b});
    }
    {
        Bytes b = frame(3, 4);
        b[2] = 28;
        b.erase(b.begin() + 39);  // 28 payload bytes, both CRCs good
        reseal(b);
        cases.push_back({"length 28", b});
    }
    {
        Bytes b = frame(3, 4);
        b[10] = 3;
        reseal(b);
        cases.push_back({"type 3", b});
    }
    {
        Bytes b(11, 0);
        b[0] = UWB_SYNC;
        b[2] = 200;
        b[9] = uwb_crc8(b.data(), 9);
        for (int i = 0; i < 60; i++) b.push_back(static_cast<uint8_t>(i * 37 + 1));
        cases.push_back({"length 200 then garbage", b});
    }
    {
        Bytes b = frame(3, 4);
        b.resize(25);  // cut
        cases.push_back({"cut", b});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        uwb_parser_t p;
        uwb_parser_reset(&p);
        uwb_position_t out{};
        EXPECT_EQ(feed_all(&p, c.bytes, &out), 0);
        // A cut frame may swallow the start of the next one; a second good
        // frame is always taken.
        Bytes good = frame(1.5f, -0.8f);
        Bytes two = good;
        append(two, good);
        EXPECT_GE(feed_all(&p, two, &out), 1);
        EXPECT_FLOAT_EQ(out.x, 1.5f);
        EXPECT_FLOAT_EQ(out.y, -0.8f);
    }
}

TEST(UwbFrame, UncutBadFramesLeaveTheNextFrameWhole) {
    for (int kind = 0; kind < 3; kind++) {
        Bytes b = frame(3, 4);
        if (kind == 0) b[41] ^= 1;
        if (kind == 1) b[10] = 3, reseal(b);
        if (kind == 2) b[2] = 28, b.erase(b.begin() + 39), reseal(b);
        uwb_parser_t p;
        uwb_parser_reset(&p);
        uwb_position_t out{};
        append(b, frame(1.5f, -0.8f));
        EXPECT_EQ(feed_all(&p, b, &out), 1) << kind;
        EXPECT_FLOAT_EQ(out.x, 1.5f);
    }
}

// The receiver of slot 11, fed directly.
class UwbReceiver : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(0);
        hal_get_driver(HAL_SLOT_UWB_DMD)->open();
        s_ = loc_sample{};
    }
    int send(const Bytes &b, float dt = 0.02f) {
        return hal_uwb_feed(dt, b.data(), static_cast<int>(b.size()), &s_);
    }
    loc_sample s_;
};

TEST_F(UwbReceiver, RandomSplitsSettleOnThePosition) {
    std::mt19937 rng(7);
    Bytes stream;
    for (int i = 0; i < 60; i++) append(stream, frame(1.5f, -0.8f, 1.2f));  // 1.2 s at 50 Hz
    size_t at = 0;
    int frames = 0;
    float pending = 0.0f;
    while (at < stream.size()) {
        // 2 ms cycles, 1..63 bytes at a time: about one frame per 20 ms.
        const size_t n = std::min(stream.size() - at, static_cast<size_t>(1 + rng() % 63));
        pending += 0.002f * static_cast<float>(n) * 10.0f / 42.0f;
        frames += hal_uwb_feed(pending, &stream[at], static_cast<int>(n), &s_);
        pending = 0.0f;
        at += n;
    }
    EXPECT_GE(frames, 55);
    EXPECT_NEAR(s_.x, 1.5f, 0.01f);
    EXPECT_NEAR(s_.y, -0.8f, 0.01f);
    EXPECT_NEAR(s_.z, 1.2f, 0.01f);
    EXPECT_NEAR(s_.vx, 0.0f, 0.05f);
    EXPECT_EQ(s_.xy_valid, 1);
    EXPECT_EQ(s_.pos_usable, 1);
    EXPECT_FLOAT_EQ(s_.min_height, 0.2f);
    EXPECT_EQ(s_.z_valid, 0);
    EXPECT_EQ(s_.yaw_valid, 0);
}

TEST_F(UwbReceiver, OneFrameSpikeNeverReachesTheFilteredPosition) {
    for (int i = 0; i < 60; i++) send(frame(1.0f, 0.0f));
    float worst = 0.0f;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(send(frame(i == 5 ? 6.0f : 1.0f, 0.0f)), 1);
        float raw[6], f[3], v[3];
        hal_uwb_raw(raw, f, v);
        worst = std::fmax(worst, std::fabs(f[0] - 1.0f));
        if (i == 5) {
            EXPECT_FLOAT_EQ(raw[0], 6.0f);  // the raw value is kept
        }
    }
    EXPECT_LT(worst, 0.01f);
}

TEST_F(UwbReceiver, OutOfRangePositionGivesNoSample) {
    for (int i = 0; i < 60; i++) send(frame(2.0f, 2.0f));
    for (float bad : {100.0f, -100.0f, 150.0f, NAN}) {
        EXPECT_EQ(send(frame(bad, 2.0f)), 0) << bad;
        EXPECT_EQ(send(frame(2.0f, bad)), 0) << bad;
    }
    EXPECT_NEAR(s_.x, 2.0f, 0.01f);
    EXPECT_EQ(send(frame(99.0f, 2.0f)), 1);
}

TEST_F(UwbReceiver, VelocityWaitsForTenMilliseconds) {
    for (int i = 0; i < 100; i++) send(frame(0.0f, 0.0f));
    // Move at 1 m/s: after the filters settle the velocity reads it.
    float x = 0.0f;
    for (int i = 0; i < 100; i++) send(frame(x += 0.02f, 0.0f));
    EXPECT_NEAR(s_.vx, 1.0f, 0.02f);
    // A frame 20 ms on takes a velocity; one 5 ms later moves the position
    // but keeps the velocity; the next, 6 ms on, spans both intervals.
    float raw[6], f1[3], f2[3], f3[3], v[3];
    send(frame(x += 0.5f, 0.0f), 0.02f);
    hal_uwb_raw(raw, f1, v);
    const float v1 = s_.vx;
    send(frame(x += 0.5f, 0.0f), 0.005f);
    hal_uwb_raw(raw, f2, v);
    EXPECT_NE(f2[0], f1[0]);
    EXPECT_FLOAT_EQ(s_.x, f2[0]);
    EXPECT_FLOAT_EQ(s_.vx, v1);
    send(frame(x += 0.5f, 0.0f), 0.006f);
    hal_uwb_raw(raw, f3, v);
    EXPECT_NEAR(s_.vx, (f3[0] - f1[0]) / 0.011f, 1e-3f);
}

// The module on a fake slot-11 driver.
loc_sample g_next;
int g_has_next;
int g_armed;
float g_nav_h = NAN;
int g_range_stale = 1;
float g_range_h = NAN;

int fake_open() {
    return 1;
}
int fake_read(float, loc_sample *s) {
    if (!g_has_next) return 0;
    *s = g_next;
    return 1;
}
const hal_pos_ops FAKE_POS = {.read = fake_read};
const hal_driver_t FAKE = {.open = fake_open, .pos = &FAKE_POS};

class LocModule : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        saved_ = hal_get_driver(HAL_SLOT_UWB_DMD);
        hal_set_driver(HAL_SLOT_UWB_DMD, &FAKE);
        probe();
        sensing_links_t l{};
        l.armed = [] { return g_armed; };
        l.nav_height = [] { return g_nav_h; };
        l.range_stale = [] { return g_range_stale; };
        l.range_height = [] { return g_range_h; };
        sensing_set_links(&l);
        g_armed = 0, g_nav_h = NAN, g_range_stale = 1, g_range_h = NAN;
        g_next = loc_sample{};
        g_next.xy_valid = 1;
        g_next.pos_usable = 1;
        g_next.min_height = 0.2f;
        g_next.x = 1.0f, g_next.y = 2.0f, g_next.z = 0.3f;
        g_has_next = 1;
        loc_init();
    }
    void TearDown() override {
        hal_set_driver(HAL_SLOT_UWB_DMD, saved_);
        sensing_set_links(nullptr);
        Board::TearDown();
    }
    void run(float seconds, float dt = 0.002f) {
        for (float t = 0; t < seconds; t += dt) loc_update(dt);
    }
    const hal_driver_t *saved_ = nullptr;
};

TEST_F(LocModule, GroundReferenceUsableLatchAndStaleness) {
    EXPECT_EQ(loc_stale(), 1);  // nothing yet
    // Disarmed on the ground: z0 follows, never usable, stays stale.
    g_range_stale = 0;
    g_range_h = 0.5f;  // even above min_height
    run(0.2f);
    EXPECT_EQ(loc_new_sample(), 0);
    EXPECT_EQ(loc_stale(), 1);
    EXPECT_FLOAT_EQ(loc_height(), 0.0f);
    g_next.z = 0.35f;
    run(0.1f);
    EXPECT_FLOAT_EQ(loc_height(), 0.0f);
    // Armed, range below min_height and navigation height unknown: not usable.
    g_armed = 1;
    g_range_h = 0.1f;
    run(0.1f);
    EXPECT_EQ(loc_new_sample(), 0);
    // The height follows the measurement from the value at arming.
    g_next.z = 1.35f;
    run(0.01f);
    EXPECT_NEAR(loc_height(), 1.0f, 1e-5f);
    // Range above min_height: usable, fresh.
    g_range_h = 0.3f;
    run(0.01f);
    EXPECT_EQ(loc_new_sample(), 1);
    EXPECT_EQ(loc_stale(), 0);
    // Latched: the range going low again keeps it.
    g_range_h = 0.0f;
    run(0.1f);
    EXPECT_EQ(loc_new_sample(), 1);
    // No samples: stale after 0.5 s, not before.
    g_has_next = 0;
    run(0.49f);
    EXPECT_EQ(loc_stale(), 0);
    EXPECT_EQ(loc_new_sample(), 0);
    run(0.02f);
    EXPECT_EQ(loc_stale(), 1);
    g_has_next = 1;
    run(0.004f);
    EXPECT_EQ(loc_stale(), 0);
}

TEST_F(LocModule, RangeStaleUsesTheNavigationHeight) {
    g_armed = 1;
    g_range_stale = 1;
    g_range_h = 5.0f;  // ignored while stale
    g_nav_h = 0.1f;
    run(0.05f);
    EXPECT_EQ(loc_new_sample(), 0);
    g_nav_h = 0.25f;
    run(0.01f);
    EXPECT_EQ(loc_new_sample(), 1);
}

TEST_F(LocModule, VzVarianceAndBodyVelocity) {
    g_armed = 1;
    g_nav_h = 1.0f;
    g_next.vx = 1.0f;
    g_next.vy = 0.0f;
    g_next.vz = 0.5f;
    // Until 20 samples replace the 9999.9 fill the variance is large.
    run(0.02f);
    EXPECT_GT(loc_vz_variance(), 1000.0f);
    run(0.04f);
    EXPECT_NEAR(loc_vz_variance(), 0.0f, 1e-6f);
    float fwd, right;
    loc_body_velocity(&fwd, &right);  // yaw 0: forward = vx
    EXPECT_NEAR(fwd, 1.0f, 1e-5f);
    EXPECT_NEAR(right, 0.0f, 1e-5f);
}

}  // namespace
