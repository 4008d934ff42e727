// The mode manager and the modes driven in-process: the order of set_mode
// and its refusals, the low-power rule, return home's phases on a scripted
// navigation record, and mission commands on their edges. Console lines
// are caught through the log sink; measurements are written into the
// controllers' input record the way the cycle fills it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/nav.h"
#include "core/board.h"
#include "core/console.h"
#include "flight/mode_gate.h"
#include "flight/modes.h"
#include "flight/system.h"
#include "input/links.h"
#include "input/rc.h"
#include "sensing/batt.h"

namespace {

std::vector<std::string> g_lines;
int g_low = 0;
int g_has_home = 1;
NavSnapshot g_home = {};

void sink(uint8_t, const char *line) {
    g_lines.emplace_back(line);
}
int no_spawn(const char *const[]) {
    return 0;
}
int batt_low() {
    return g_low;
}
int batt_level() {
    return 70;
}
// Copies the snapshot even when it reports no home, so the return value alone decides whether the
// data may be used. One test relies on that.
int home_source(NavSnapshot *dst) {
    *dst = g_home;
    return g_has_home;
}
// The navigation snapshot nav_update would publish: left as the test wrote it.
void keep_nav(ctl_inputs_t *) {}

int count(const std::string &needle) {
    int n = 0;
    for (const std::string &l : g_lines)
        if (l.find(needle) != std::string::npos) n++;
    return n;
}
// Joins the lines in order, so a single compare catches missing, extra and reordered output.
std::string joined() {
    std::string s;
    for (const std::string &l : g_lines) s += l;
    return s;
}

class Modes : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_log_sink(sink);
        board_set_spawn_hook(no_spawn);
        g_lines.clear();
        g_low = 0;
        g_has_home = 1;
        g_home = NavSnapshot{};
        batt_init();
        // Replaces the navigation fill with a function that does nothing; otherwise the cycle
        // could overwrite the positions and altitudes a test has written.
        ctl_set_nav_fill(keep_nav);
        ctl_inputs_t *in = ctl_inputs();
        *in = ctl_inputs_t{};
        in->att_valid = 1;
        in->imu_temp = 40.0f;
        // All altitude sources between these two are valid at 1 m, but just the relative position
        // is. Return home therefore fails its absolute position check unless a test supplies one.
        for (int s = CTL_SRC_ABS; s <= CTL_SRC_REL; s++) {
            in->alt_valid[s] = 1;
            in->alt[s] = 1.0f;
        }
        in->pos_valid[CTL_SRC_REL] = 1;
        system_register();
        system_init();
        system_set_battery(batt_low, batt_level);
        fs_init();
        cascade_init();
        rc_init();
        modes_init();
        modes_set_home_source(home_source);
        // Second clear, after all the init calls, so that start-up lines do not enter the exact
        // comparisons.
        g_lines.clear();
    }
    void TearDown() override {
        console_set_log_sink(nullptr);
        modes_set_home_source(nullptr);
        ctl_set_nav_fill(nullptr);
        mode_gate_install(nullptr);
        system_set_battery(nullptr, nullptr);
    }
    // Steps the mode manager alone. The system state and failsafe steps do not run here, so a test
    // that changes tilt calls system_update itself.
    void run(float seconds) {
        const int n = static_cast<int>(seconds / 0.002f + 0.5f);
        for (int i = 0; i < n; i++) mode_update(0.002f);
    }
};

TEST_F(Modes, RequestsInOrder) {
    struct Case {
        int id;
        int result, mode_after;
        const char *lines;  // every line of the request, in order
    };
    // Rows build on each other, since the mode left by one is the number in brackets in the next.
    // Position hold is refused while disarmed, whereas take-off arms by itself. Repeating stop is
    // silent, but repeating mission runs its init again. Id 5 is an empty slot inside the table;
    // 14 and the negative ids lie outside it.
    const Case cases[] = {
        {MODE_STABILIZE, 1, 0, ""},  // the current mode: nothing at all
        {5, 0, 0, "[CON]set mode:5(0) 0\r\n[CON]mode:5 check null\r\n"},
        {14, 0, 0, "[CON]set mode:14(0) 0\r\n[CON]mode:14 over\r\n"},
        {200, 0, 0, "[CON]set mode:200(0) 0\r\n[CON]mode:200 over\r\n"},
        {-1, 0, 0, "[CON]set mode:-1(0) 0\r\n[CON]mode:-1 over\r\n"},
        {-128, 0, 0, "[CON]set mode:-128(0) 0\r\n[CON]mode:-128 over\r\n"},
        {MODE_POSHOLD, 0, 0, "[CON]set mode:2(0) 0\r\n[CON]ARM check failed\r\n"},
        {MODE_STOP, 1, 10, "[CON]set mode:10(0) 0\r\n[SYS]disarm\r\n[CON]stop init\r\n"},
        {MODE_STOP, 1, 10, ""},
        {MODE_TAKEOFF, 1, 3, "[CON]set mode:3(10) 0\r\n[SYS]armed\r\n[CON]takeoff init:1.200\r\n"},
        {MODE_MISSION, 1, 6, "[CON]set mode:6(3) 0\r\n[CON]mission init\r\n"},
        {MODE_MISSION, 1, 6, "[CON]set mode:6(6) 0\r\n[CON]mission init\r\n"},
        {MODE_LAND, 1, 4, "[CON]set mode:4(6) 0\r\n[CON]land init\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        g_lines.clear();
        EXPECT_EQ(set_mode(c.id, 0.0f, 0.0f), c.result);
        EXPECT_EQ(mode_get(), c.mode_after);
        EXPECT_EQ(joined(), c.lines);
    }
}

TEST_F(Modes, NegativeAndOverIdsAreNeverUpdated) {
    // Nothing reaches a slot outside the table, whatever set_mode is asked.
    for (int id : {-1, -128, 14, 127, 200, 255}) EXPECT_EQ(set_mode(id, 0.0f, 0.0f), 0);
    EXPECT_EQ(mode_get(), MODE_STABILIZE);
    // Runs a few updates after the bad requests, so a wrongly stored mode number would be used
    // here and not go unnoticed.
    run(0.01f);
}

TEST_F(Modes, LowPowerLeavesOnlyLandReturnHomeAndStop) {
    // Take-off has to come before the battery goes low, because the rule tested below refuses it
    // afterwards.
    ASSERT_EQ(set_mode(MODE_TAKEOFF, 0.0f, 0.0f), 1);
    g_lines.clear();
    g_low = 1;
    batt_set_low_power();
    for (int id = 0; id < MODE_COUNT; id++) {
        // Take-off is skipped because it is the current mode; its refusal is checked at the end,
        // from stop. Empty slots such as 5 stay in the loop and must give the low-power line,
        // which shows that this rule comes before the table lookup.
        if (id == MODE_LAND || id == MODE_RTH || id == MODE_STOP || id == MODE_TAKEOFF) continue;
        SCOPED_TRACE(id);
        g_lines.clear();
        EXPECT_EQ(set_mode(id, 0.0f, 0.0f), 1);  // reported as done
        EXPECT_EQ(mode_get(), MODE_TAKEOFF);     // and not done
        EXPECT_EQ(joined(), "[CON]set mode:" + std::to_string(id) + " failed,low power\r\n");
    }
    // Return home meets its own check (no absolute position here).
    g_lines.clear();
    // Return home passes the low-power rule and then fails on its own check, so this refusal
    // returns 0, unlike the 1 of the low-power rule.
    EXPECT_EQ(set_mode(MODE_RTH, 0.0f, 0.0f), 0);
    EXPECT_EQ(joined(), "[CON]set mode:9(3) 1\r\n[CON]POS_ABS check failed\r\n");
    EXPECT_EQ(set_mode(MODE_LAND, 0.0f, 0.0f), 1);
    EXPECT_EQ(mode_get(), MODE_LAND);
    EXPECT_EQ(set_mode(MODE_STOP, 0.0f, 0.0f), 1);
    EXPECT_EQ(mode_get(), MODE_STOP);
    EXPECT_EQ(system_is_armed(), 0);
    // A new take-off is refused.
    g_lines.clear();
    // The result is 1 although nothing changed, so a caller that must know whether the mode was
    // entered has to ask mode_get().
    EXPECT_EQ(set_mode(MODE_TAKEOFF, 0.0f, 0.0f), 1);
    EXPECT_EQ(mode_get(), MODE_STOP);
    EXPECT_EQ(count("failed,low power"), 1);
}

TEST_F(Modes, TiltedTakeOffNeverSpinsUp) {
    ctl_inputs()->roll = 61.0f;
    // Brings the new roll into the system state before take-off tries to arm.
    system_update(0.002f);
    EXPECT_EQ(set_mode(MODE_TAKEOFF, 0.0f, 0.0f), 0);
    EXPECT_EQ(count("[SYS]att limit"), 1);
    // The refused arming ends the request before the take-off init, so no init line appears and
    // the old mode stays.
    EXPECT_EQ(count("takeoff init"), 0);
    EXPECT_EQ(mode_get(), MODE_STABILIZE);
}

// Return home on a scripted absolute position: armed, home at the origin
// 1 m up (ground reference 0), the aircraft at (x, 0).
class ReturnHome : public Modes {
  protected:
    void fly_from(float x, float alt) {
        ctl_inputs_t *in = ctl_inputs();
        in->pos_valid[CTL_SRC_ABS] = 1;
        in->pos_x[CTL_SRC_ABS] = x;
        in->alt[CTL_SRC_ABS] = alt;
        // With the other altitude sources invalid, the absolute one is the only one left to fly
        // on.
        in->alt_valid[CTL_SRC_REL] = 0;
        in->alt_valid[CTL_SRC_LOC] = 0;
        g_home.flags[NAV_FLAG_POS_ABS] = 1;
        g_home.v[NAV_ALT_ABS] = 1.0f;
        // Altitude hold is entered armed and before return home, so the sequence starts from a
        // flying mode. The log is cleared last, leaving only the lines of the return itself.
        ASSERT_EQ(arm(1), 1);
        ASSERT_EQ(set_mode(MODE_ALTHOLD, 0.0f, 0.0f), 1);
        g_lines.clear();
        ASSERT_EQ(set_mode(MODE_RTH, 0.0f, 0.0f), 1);
    }
    // Moves the scripted aircraft towards its targets at a fixed speed.
    void follow(float seconds) {
        ctl_inputs_t *in = ctl_inputs();
        const int n = static_cast<int>(seconds / 0.002f + 0.5f);
        // Ends early once the mode changes, so a test may allow more time than the return needs.
        for (int i = 0; i < n && mode_get() == MODE_RTH; i++) {
            float tx, ty;
            pos_get_target(CTL_SRC_ABS, &tx, &ty);
            const float dx = tx - in->pos_x[CTL_SRC_ABS];
            // Limits the step to 4 mm per 2 ms cycle, which is 2 m/s: ten metres take at least 5
            // s.
            in->pos_x[CTL_SRC_ABS] += std::fmax(-0.004f, std::fmin(0.004f, dx));
            const float vz = vel_get_z_target();
            // The vertical speed target counts as reached at once and is integrated into altitude.
            // At the ground both altitude and speed are held at zero, as for an aircraft that has
            // touched down.
            in->vz = vz;
            in->alt[CTL_SRC_ABS] += vz * 0.002f;
            if (in->alt[CTL_SRC_ABS] < 0.0f) {
                in->alt[CTL_SRC_ABS] = 0.0f;
                in->vz = 0.0f;
            }
            mode_update(0.002f);
        }
    }
};

TEST_F(ReturnHome, FromTenMetresClimbsToHomePlusThree) {
    fly_from(10.0f, 1.5f);
    // Home is at 1 m and the start is 10 m away, so the return flies 3 m higher: 1 + 3 = 4.
    EXPECT_EQ(count("[CON]rth init (0.000,0.000,4.000)"), 1);
    EXPECT_EQ(modes_rth_phase(), 1);
    follow(10.0f);
    EXPECT_EQ(count("[CON]going to home:"), 1);
    follow(20.0f);
    // Either landing line will do, but just one of them may appear, and only once.
    EXPECT_EQ(count("[CON]landing1:") + count("[CON]landing2:"), 1);
    follow(20.0f);
    EXPECT_EQ(mode_get(), MODE_STOP);
    EXPECT_EQ(count("[CON]stop init"), 1);
    EXPECT_LT(std::fabs(ctl_inputs()->pos_x[CTL_SRC_ABS]), 0.2f);
}

TEST_F(ReturnHome, FromTwoMetresStaysAtHomeAltitude) {
    fly_from(2.0f, 0.8f);
    // From 2 m away no climb is added, so the target is the home altitude of 1 m even though the
    // aircraft starts lower, at 0.8 m.
    EXPECT_EQ(count("[CON]rth init (0.000,0.000,1.000)"), 1);
    follow(3.0f);
    EXPECT_EQ(count("[CON]going to home:"), 1);
    EXPECT_NEAR(alt_get_target(CTL_SRC_ABS), 1.0f, 0.35f);
}

TEST_F(ReturnHome, RefusedWithoutAbsolutePositionHereOrAtHome) {
    ASSERT_EQ(arm(1), 1);
    ctl_inputs()->pos_valid[CTL_SRC_ABS] = 1;
    g_home.flags[NAV_FLAG_POS_ABS] = 0;
    g_lines.clear();
    EXPECT_EQ(set_mode(MODE_RTH, 0.0f, 0.0f), 0);
    // The two numbers are the validity of the position here and at home. In this step the home
    // snapshot exists but its position flag is 0.
    EXPECT_EQ(count("[CON]rth check pos failed (1,0)"), 1);
    // Now the flag is set but the source reports no home, and the second number must still be 0.
    // The log was not cleared in between, so the count becomes 2.
    g_has_home = 0;
    g_home.flags[NAV_FLAG_POS_ABS] = 1;
    EXPECT_EQ(set_mode(MODE_RTH, 0.0f, 0.0f), 0);
    EXPECT_EQ(count("[CON]rth check pos failed (1,0)"), 2);
}

TEST_F(ReturnHome, PositionLostFallsBackToAltitudeHold) {
    fly_from(10.0f, 1.5f);
    follow(0.1f);
    ctl_inputs()->pos_valid[CTL_SRC_ABS] = 0;
    // A single update is enough to leave the mode: the loss is acted on at once, without a waiting
    // time.
    mode_update(0.002f);
    EXPECT_EQ(count("[CON]position lost\n\r\n"), 1);
    EXPECT_EQ(mode_get(), MODE_ALTHOLD);
}

// Mission commands on a local position.
class MissionMode : public Modes {
  protected:
    void SetUp() override {
        // The base fixture comes first because it zeroes the input record, which would wipe the
        // local position set below.
        Modes::SetUp();
        ctl_inputs_t *in = ctl_inputs();
        in->pos_valid[CTL_SRC_LOC] = 1;
        ASSERT_EQ(arm(1), 1);
        ASSERT_EQ(set_mode(MODE_ALTHOLD, 0.0f, 0.0f), 1);
        // Captures after the local position has become valid, so the mission commands start from
        // defined targets.
        pos_capture_all();
    }
};

TEST_F(MissionMode, ArcsThatCannotRunFinishAtOnce) {
    struct Case {
        float seconds, half_turns;
    };
    // Each row makes the sweep impossible to compute: a time of zero, below zero or not a number,
    // or a turn that is zero, negative or infinite. Dividing by such a time, or using such an
    // angle, could put NaN into the position target.
    const Case cases[] = {{0.0f, 1.0f},  {-2.0f, 1.0f}, {2.0f, 0.0f},
                          {2.0f, -1.0f}, {NAN, 1.0f},   {2.0f, INFINITY}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.seconds << " " << c.half_turns);
        pos_set_target(CTL_SRC_LOC, 0.0f, 0.0f);
        mission_cmd_arc(0.0f, 1.0f, c.seconds, c.half_turns, 0);
        ASSERT_EQ(set_mode(MODE_MISSION, 0.0f, 0.0f), 1);
        mode_update(0.002f);
        uint8_t done[9];
        mission_channels(done);
        // Entry 3 is the arc's channel, and 1 means finished. One update must be enough, with the
        // target left exactly where it was.
        EXPECT_EQ(done[3], 1);
        float tx, ty;
        pos_get_target(CTL_SRC_LOC, &tx, &ty);
        EXPECT_TRUE(std::isfinite(tx) && std::isfinite(ty));
        EXPECT_EQ(tx, 0.0f);
        EXPECT_EQ(ty, 0.0f);
        EXPECT_EQ(mode_get(), MODE_POSHOLD);  // nothing left: resumed
        // Returns to altitude hold so that each row enters the mission mode from the same state as
        // the first.
        ASSERT_EQ(set_mode(MODE_ALTHOLD, 0.0f, 0.0f), 1);
    }
}

TEST_F(MissionMode, AnArcSweepsItsHalfTurns) {
    pos_set_target(CTL_SRC_LOC, 0.0f, 0.0f);
    mission_cmd_arc(0.0f, 1.0f, 1.0f, 1.0f, 0);  // half a turn in 1 s about (0, 1)
    ASSERT_EQ(set_mode(MODE_MISSION, 0.0f, 0.0f), 1);
    run(0.5f);
    float tx, ty;
    pos_get_target(CTL_SRC_LOC, &tx, &ty);
    // The arc starts at (0, 0) around (0, 1), so its radius is 1 and each target must keep that
    // distance. After 250 of 500 cycles the target is level with the centre.
    EXPECT_NEAR(std::hypot(tx, ty - 1.0f), 1.0f, 1e-4f);
    EXPECT_NEAR(ty, 1.0f, 0.01f);  // a quarter turn: beside the centre
    // The last target while the arc ran is the far side; then the mode
    // resumes position hold.
    int cycles = 0;
    while (mode_get() == MODE_MISSION && cycles++ < 1000) {
        // Reads the target before the update, so tx and ty keep the last value of the arc and not
        // one set when position hold takes over.
        pos_get_target(CTL_SRC_LOC, &tx, &ty);
        mode_update(0.002f);
    }
    EXPECT_EQ(mode_get(), MODE_POSHOLD);
    // The second half of the arc takes 250 cycles, and a few more are allowed for finishing and
    // for the mode change.
    EXPECT_NEAR(cycles, 250 + 2, 2);
    EXPECT_NEAR(tx, 0.0f, 0.01f);
    EXPECT_NEAR(ty, 2.0f, 0.01f);
}

TEST_F(MissionMode, GoToTheCurrentTargetChangesNothing) {
    float tx, ty;
    pos_get_target(CTL_SRC_LOC, &tx, &ty);
    // Returns 0 when the target would not move, and all nine channels stay finished. A point 10 m
    // away returns 1 and opens channel 2.
    EXPECT_EQ(mission_cmd_goto(tx, ty), 0);
    uint8_t done[9];
    mission_channels(done);
    for (uint8_t d : done) EXPECT_EQ(d, 1);
    EXPECT_EQ(mission_cmd_goto(tx + 10.0f, ty), 1);
    mission_channels(done);
    EXPECT_EQ(done[2], 0);
}

TEST_F(MissionMode, HeightsAreLimitedAndTheCurrentTargetStartsNothing) {
    // The order of the rows matters. Asking for 8 is cut to 5 and 0.2 is raised to 0.5; the last
    // row then asks for the 0.5 already in force, so channel 5 stays finished.
    const struct {
        float ask, target;
        int started;
    } cases[] = {{8.0f, 5.0f, 1}, {0.2f, 0.5f, 1}, {0.5f, 0.5f, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ask);
        mission_cmd_height(c.ask);
        uint8_t done[9];
        mission_channels(done);
        EXPECT_EQ(done[5], c.started ? 0 : 1);
        EXPECT_NEAR(alt_get_target(CTL_SRC_REL), c.target, 1e-5f);
    }
}

}  // namespace
