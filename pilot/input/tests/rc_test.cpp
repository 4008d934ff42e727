// The RC module over the remote's frames: the channel table against the
// test's own arithmetic, the unfiltered throttle, the losses and their
// lines, head-free, missions and the application source.
#include <cmath>
#include <limits>

#include "rc_fixture.h"

namespace {

using namespace inputtest;

// The dead band as the module promises it, in double.
double band(double v) {
    v = std::max(-1.0, std::min(1.0, v));
    if (std::fabs(v) <= 0.05) return 0;
    return v > 0 ? (v - 0.05) / 0.95 : (v + 0.05) / 0.95;
}

TEST(DeadBand, EdgeValues) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float in, out;
    } cases[] = {{0.04f, 0.0f}, {-0.05f, 0.0f}, {0.525f, 0.5f}, {-0.525f, -0.5f},
                 {1.2f, 1.0f},  {-7.0f, -1.0f}, {1.0f, 1.0f},   {nan, 0.0f}};
    for (const Case &c : cases) EXPECT_NEAR(rc_dead_band(c.in), c.out, 1e-6) << c.in;
}

class RcModule : public Rc {};

TEST_F(RcModule, ChannelTableSettlesToTheDeadBandedSticks) {
    const int table[] = {500, 520, 480, 763, 237, 1000, 0, 1100};
    for (int axis = 0; axis < 4; axis++) {
        for (int raw : table) {
            SCOPED_TRACE("axis " + std::to_string(axis) + " raw " + std::to_string(raw));
            int ch[4] = {500, 500, 500, 500};
            ch[axis] = raw;
            for (int i = 0; i < 150; i++) step(sticks_frame(7, ch[0], ch[1], ch[2], ch[3]));
            const StickCommand c = command();
            const float got[4] = {c.roll, c.pitch, c.yaw, c.throttle};
            for (int k = 0; k < 4; k++) {
                double v = (ch[k] - 500) / 500.0;
                if (k == 1) v = -v;  // the pitch channel is reversed
                EXPECT_NEAR(got[k], band(v), 5e-4) << "value " << k;
            }
            EXPECT_EQ(c.roll, c.roll_unscaled);
            EXPECT_EQ(c.throttle, c.throttle_unscaled);
        }
    }
}

TEST_F(RcModule, ThrottleFollowsAtOnceTheOthersAreFiltered) {
    for (int i = 0; i < 20; i++) step(sticks_frame(3, 500, 500, 500, 500));
    step(sticks_frame(3, 1000, 0, 1000, 1000));
    StickCommand c = command();
    EXPECT_FLOAT_EQ(c.throttle, 1.0f);
    EXPECT_LT(c.roll, 0.2f);
    EXPECT_LT(c.pitch, 0.2f);
    EXPECT_LT(c.yaw, 0.2f);
    for (int i = 0; i < 100; i++) step(sticks_frame(3, 1000, 0, 1000, 1000));
    c = command();
    EXPECT_NEAR(c.roll, 1.0f, 1e-3);
    EXPECT_NEAR(c.pitch, 1.0f, 1e-3);
    EXPECT_NEAR(c.yaw, 1.0f, 1e-3);
}

// Remote switched off: lost 1.0 s after its last frame, then one "RC LOST"
// and zero sticks.
TEST_F(RcModule, RemoteLossAfterOneSecond) {
    for (int i = 0; i < 50; i++) step(sticks_frame(9, 800, 500, 500, 900));
    EXPECT_EQ(rc_remote_active(), 1);
    int cycles = 0;
    while (rc_remote_active() && cycles < 1000) {
        step();
        cycles++;
    }
    EXPECT_GE(cycles, 499);
    EXPECT_LE(cycles, 501);
    EXPECT_EQ(count_lines("[RC]RC REMOTE LOST\r\n"), 1);
    EXPECT_EQ(count_lines("[RC]RC LOST\r\n"), 1);
    EXPECT_EQ(rc_valid(), 0);
    idle(0.5);
    EXPECT_EQ(count_lines("[RC]RC REMOTE LOST\r\n"), 1);  // once each
    EXPECT_EQ(count_lines("[RC]RC LOST\r\n"), 1);
    const StickCommand c = command();
    for (float v : {c.roll, c.pitch, c.yaw, c.throttle}) EXPECT_NEAR(v, 0.0f, 1e-4);
}

TEST_F(RcModule, ApplicationSourceItsLossAndTheRemoteFirst) {
    rc_set_app_sticks(0.525f, -0.525f, 0.0f, 0.3f);
    for (int i = 0; i < 150; i++) step();
    StickCommand c = command();
    EXPECT_NEAR(c.roll, 0.5f, 1e-3);
    EXPECT_NEAR(c.pitch, -0.5f, 1e-3);
    // The remote wins while both are active.
    for (int i = 0; i < 150; i++) {
        rc_set_app_sticks(0.525f, -0.525f, 0.0f, 0.3f);
        step(sticks_frame(4, 500, 500, 500, 500));
    }
    c = command();
    EXPECT_NEAR(c.roll, 0.0f, 1e-3);
    // Application silent: lost after 1.0 s, no RC LOST while the remote runs.
    for (int i = 0; i < 520; i++) step(sticks_frame(4, 500, 500, 500, 500));
    EXPECT_EQ(count_lines("[RC]RC QVLINK LOST\r\n"), 1);
    EXPECT_EQ(count_lines("[RC]RC LOST"), 0);
    EXPECT_EQ(rc_app_active(), 0);
    // A NaN stick is taken as 0 and does not stay in the filters.
    rc_set_app_sticks(std::numeric_limits<float>::quiet_NaN(), 0.8f, 0.0f, 0.0f);
    idle(1.2);  // the remote is lost; the application too, a second later
    rc_set_app_sticks(0.3f, 0.0f, 0.0f, 0.0f);
    for (int i = 0; i < 150; i++) step();
    c = command();
    EXPECT_NEAR(c.roll, band(0.3), 1e-3);
}

TEST_F(RcModule, HeadFreeTurnsFullPitchIntoFullRoll) {
    rc_set_headfree_reference(10.0f);
    rc_set_headfree(1);
    EXPECT_EQ(count_lines("[RC]headfree:1\r\n"), 1);
    EXPECT_EQ(rc_get_headfree(), 1);
    rec().att = attitude(0, 0, 100.0f);  // turned 90 degrees from the reference
    for (int i = 0; i < 150; i++) step(sticks_frame(5, 500, 0, 500, 500));  // full pitch
    StickCommand c = command();
    EXPECT_NEAR(c.roll, 1.0f, 2e-3);
    EXPECT_NEAR(c.pitch, 0.0f, 2e-3);
    rc_set_headfree(0);
    for (int i = 0; i < 150; i++) step(sticks_frame(5, 500, 0, 500, 500));
    c = command();
    EXPECT_NEAR(c.roll, 0.0f, 2e-3);
    EXPECT_NEAR(c.pitch, 1.0f, 2e-3);
}

TEST_F(RcModule, CommandsZeroWhileAMissionRuns) {
    rec().mission_running = 1;
    for (int i = 0; i < 150; i++) step(sticks_frame(6, 1000, 500, 0, 1000));
    const StickCommand c = command();
    EXPECT_EQ(c.roll, 0.0f);
    EXPECT_EQ(c.yaw, 0.0f);
    EXPECT_EQ(c.throttle, 0.0f);
    EXPECT_NEAR(c.roll_unscaled, 1.0f, 1e-3);
    EXPECT_NEAR(c.yaw_unscaled, -1.0f, 1e-3);
    EXPECT_NEAR(c.throttle_unscaled, 1.0f, 1e-6);
}

}  // namespace
