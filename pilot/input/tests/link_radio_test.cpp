// The radio link driver through the device table, against pseudo-terminal
// ports: the init frame and lines, the range, battery and flow readings
// that the estimators take from it, and frames it must not take.
#include <cmath>

#include "input_fixture.h"

namespace {

using namespace inputtest;

class RadioLink : public Ports {};

TEST_F(RadioLink, OpenSendsTheInitFrameAndReportsPresent) {
    probe();
    EXPECT_EQ(hal_present(HAL_SLOT_XN297L), 1);
    const Bytes first = written(2, 16);
    Bytes want = {0xFC, 0xFC, 0xFB};
    want.resize(15, 0);
    want.push_back(0xFB);
    EXPECT_EQ(first, want);
    EXPECT_EQ(count_lines("[RC]xn297l stm32 link init ok\r\n"), 1);
    EXPECT_EQ(count_lines("[RC]use xn297l stm32 link\r\n"), 1);
    EXPECT_EQ(count_lines("ready failed"), 0);
}

class RadioLinkWithoutPort : public Ports {
  protected:
    void SetUp() override {
        with_radio_port_ = false;
        Ports::SetUp();
    }
};

TEST_F(RadioLinkWithoutPort, FailedInitFrameIsReportedAndTheSlotStaysPresent) {
    probe();
    EXPECT_EQ(hal_present(HAL_SLOT_XN297L), 1);
    EXPECT_EQ(count_lines("[RC]xn297l stm32 link ready failed\r\n"), 1);
    EXPECT_EQ(count_lines("[RC]use xn297l stm32 link\r\n"), 1);
    EXPECT_EQ(count_lines("init ok"), 0);
    float r = -1;
    int st = 0, valid = 1;
    pump();
    EXPECT_EQ(hal_range_read(0.002f, &r, &st, &valid), 1);
    EXPECT_EQ(valid, 0);
}

// Sonar: the quality and count windows, the 0.2 filter restarting after an
// invalid sample, and the battery reading stored from every message.
TEST_F(RadioLink, SonarWindowsFilterRestartAndBattery) {
    probe();
    struct Case {
        int count, quality, battery;
        bool taken;
    };
    const Case cases[] = {
        {150, 2000, 900, true},    // first sample starts the filter
        {200, 2000, 901, true},    // 0.2 * 2.00 + 0.8 * 1.50
        {250, 100, 902, false},    // quality 100: rejected, filter restarts
        {250, 101, 903, true},     // restart at 2.50
        {100, 65500, 904, true},   // upper quality bound
        {300, 65501, 905, false},  // above it
        {2, 2000, 906, false},     // count 2 (0.02 m)
        {3, 2000, 907, true},      // count 3 restarts at 0.03 m
        {900, 2000, 908, true},    // 9 m
        {901, 2000, 909, false},   // 9.01 m
        {420, 2000, 910, true},    // restart at 4.20
        {430, 2000, 0xABCD, true},
    };
    double f = 0;
    bool restart = true;
    for (const Case &c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count) + " quality " + std::to_string(c.quality));
        cycle(sonar_frame(c.count, c.quality, c.battery));
        float r = -1;
        int quality = 0, fresh = -1;
        ASSERT_EQ(hal_range_read(0.002f, &r, &quality, &fresh), 1);
        EXPECT_EQ(fresh, c.taken ? 1 : 0);
        EXPECT_EQ(quality, c.quality);
        if (c.taken) {
            const double v = c.count / 100.0;
            f = restart ? v : 0.2 * v + 0.8 * f;
            restart = false;
            EXPECT_NEAR(r, f, 1e-5);
        } else {
            restart = true;
        }
        uint16_t raw = 0;
        EXPECT_EQ(hal_batt_voltage_read(&raw), 1);  // every message carries it
        EXPECT_EQ(raw, c.battery);
        EXPECT_EQ(hal_batt_voltage_read(&raw), 0);  // once
        EXPECT_EQ(raw, c.battery);                  // the stored reading stays
        ASSERT_EQ(hal_range_read(0.002f, &r, &quality, &fresh), 1);
        EXPECT_EQ(fresh, 0);  // the new flag is cleared when read
    }
}

// Laser: the 1.58-1.78 m hole, the 0.2 m gate with its 0.25 filter, and the
// outlier override after ten differing readings.
TEST_F(RadioLink, LaserHoleGateAndOutlierOverride) {
    probe();
    auto counts = [](double m) { return static_cast<uint32_t>(std::lround(m / 1.7e-4)); };
    auto take = [&](uint32_t count) {
        cycle(laser_frame(count));
        float r = 0;
        int q = 0, fresh = 0;
        hal_range_read(0.002f, &r, &q, &fresh);
        return std::make_pair(fresh, r);
    };
    // From the start (last accepted 0) a 0.1 m reading is inside the gate.
    auto got = take(counts(0.1));
    EXPECT_EQ(got.first, 1);
    const double m01 = counts(0.1) * 1.7e-4;
    EXPECT_NEAR(got.second, 0.25 * m01, 1e-5);
    // 1.70 m: never, however often.
    for (int i = 0; i < 25; i++) EXPECT_EQ(take(counts(1.70)).first, 0) << i;
    for (double hole : {1.585, 1.65, 1.775}) EXPECT_EQ(take(counts(hole)).first, 0) << hole;
    // Ten identical 2 m readings never move it.
    for (int i = 0; i < 15; i++) EXPECT_EQ(take(counts(2.0)).first, 0) << i;
    // Back inside the gate: taken and filtered, the count starts over.
    got = take(counts(0.2));
    EXPECT_EQ(got.first, 1);
    double f = 0.25 * m01;
    const double m02 = counts(0.2) * 1.7e-4;
    f = 0.25 * m02 + 0.75 * f;
    EXPECT_NEAR(got.second, f, 1e-5);
    // A 1 m jump with differing readings: the tenth is taken as it is.
    for (int i = 0; i < 9; i++)
        EXPECT_EQ(take(counts(1.2) + static_cast<uint32_t>(i)).first, 0) << i;
    got = take(counts(1.2) + 9);
    EXPECT_EQ(got.first, 1);
    EXPECT_NEAR(got.second, (counts(1.2) + 9) * 1.7e-4, 1e-5);
    // From there small steps pass the gate again.
    got = take(counts(1.3));
    EXPECT_EQ(got.first, 1);
    EXPECT_NEAR(got.second, 0.25 * counts(1.3) * 1.7e-4 + 0.75 * (counts(1.2) + 9) * 1.7e-4, 1e-5);
}

TEST_F(RadioLink, FlowAndStatus) {
    probe();
    cycle(rx_frame(RADIO_TAG_OWN, {6, 0x10, 0x00, 0xF6, 0xFF, 150}));  // x 16, y -10, q 150
    // The flow queue (slot 5) comes first in the table; the link's flow is
    // read directly.
    float vel[2] = {0, 0}, q = 0;
    int fresh = 0;
    link_radio_flow(vel, &q, &fresh);
    EXPECT_EQ(fresh, 1);
    EXPECT_NEAR(vel[0], 16 * 46.1, 1e-3);
    EXPECT_NEAR(vel[1], -10 * 46.1, 1e-3);
    EXPECT_NEAR(q, 0.75, 1e-6);
    link_radio_flow(vel, &q, &fresh);
    EXPECT_EQ(fresh, 0);  // once per message
    cycle(rx_frame(RADIO_TAG_OWN, {4, 0x5A}));
    EXPECT_EQ(link_radio_status(), 0x5A);
}

// What the driver must not take: bad checksums, other tags (the remote's
// messages are the RC module's), a frame split over cycles is taken once,
// and a longer sync run still finds its frame.
TEST_F(RadioLink, FramesItMustNotTakeAndFramesOverCycles) {
    probe();
    struct Case {
        const char *name;
        Bytes bytes;
        int fresh;
    };
    Bytes bad = sonar_frame(200, 2000, 1);
    bad[15] ^= 0x01;
    Bytes remote = sonar_frame(200, 2000, 1);
    remote[2] = 7;  // a remote sequence number, same payload
    remote[15] = static_cast<uint8_t>(remote[15] - 0xFB + 7);
    Bytes other = sonar_frame(200, 2000, 1);
    other[2] = 150;
    other[15] = static_cast<uint8_t>(other[15] - 0xFB + 150);
    Bytes sync_run = {0xFD};
    for (uint8_t b : sonar_frame(300, 2000, 2)) sync_run.push_back(b);
    Bytes garbage = {0x00, 0xFD, 0x11, 0xFC, 0xFC};
    for (uint8_t b : sonar_frame(310, 2000, 3)) garbage.push_back(b);
    const Case cases[] = {
        {"bad checksum", bad, 0},          {"remote tag", remote, 0},       {"tag 150", other, 0},
        {"three sync bytes", sync_run, 1}, {"leading garbage", garbage, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        cycle(c.bytes);
        float r = 0;
        int q = 0, fresh = -1;
        hal_range_read(0.002f, &r, &q, &fresh);
        EXPECT_EQ(fresh, c.fresh);
    }
    // One frame over two cycles, at every split point: taken once.
    const Bytes f = sonar_frame(123, 2000, 4);
    for (size_t cut = 1; cut < f.size(); cut++) {
        SCOPED_TRACE("split at " + std::to_string(cut));
        cycle(sonar_frame(2, 2000, 4));  // invalid: the filter starts over
        cycle(Bytes(f.begin(), f.begin() + static_cast<long>(cut)));
        float r = 0;
        int q = 0, fresh = -1;
        hal_range_read(0.002f, &r, &q, &fresh);
        EXPECT_EQ(fresh, 0);
        cycle(Bytes(f.begin() + static_cast<long>(cut), f.end()));
        hal_range_read(0.002f, &r, &q, &fresh);
        EXPECT_EQ(fresh, 1);
        EXPECT_NEAR(r, 1.23, 1e-5);
        pump();  // an empty cycle
        hal_range_read(0.002f, &r, &q, &fresh);
        EXPECT_EQ(fresh, 0);
    }
}

// The RC module's view: hal_rc_read hands out the cycle's bytes as they came.
TEST_F(RadioLink, CycleBytesForTheRemoteProtocol) {
    probe();
    const Bytes f = rx_frame(5, {1, 0, 0xF4, 0x01});
    cycle(f);
    uint8_t buf[64];
    ASSERT_EQ(hal_rc_read(buf, sizeof buf), 16);
    EXPECT_EQ(Bytes(buf, buf + 16), f);
    pump();
    EXPECT_EQ(hal_rc_read(buf, sizeof buf), 0);
    uint8_t frame[16];
    const uint8_t data[12] = {9};
    radio_build_frame(3, data, frame);
    written(2, 16);  // the init frame
    EXPECT_EQ(hal_rc_write(frame, 16), 1);
    EXPECT_EQ(written(2, 16), Bytes(frame, frame + 16));
}

}  // namespace
