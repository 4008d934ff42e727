// The navigation state on its input record: snapshot, home, ground
// reference, height and hover learning.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "control/nav.h"
#include "core/console.h"
#include "core/tests/console_lines.h"
#include "input/links.h"
#include "sensing/links.h"

namespace {

// 500 cycles make one second, so run(1000) is two seconds of filter time.
constexpr float DT = 0.002f;

using pilottest::capture;
using pilottest::count_lines;
using pilottest::lines;

// The hook is a plain function pointer without a context argument, so the call count lives at
// namespace scope and SetUp zeroes it.
int g_learned = 0;
void learner() {
    g_learned++;
}

// Keeps one input record for the whole test: a test changes a few fields, and run() feeds the
// record to nav_step cycle after cycle. Whatever is not changed stays in force, and the filter's
// state carries over between runs.
class Nav : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(1);
        lines().clear();
        console_set_log_sink(capture);
        nav_reset();
        nav_init();
        std::memset(&in, 0, sizeof in);
        inav_input_t &i = in.inav;
        i.dt = DT;
        // Identity attitude: body and earth axes coincide, so inputs can be read directly as
        // earth-frame values.
        for (int k = 0; k < 3; k++) i.att.R.m[k][k] = 1.0f;
        // The z axis points down here, so an accelerometer at rest reads minus gravity.
        i.att.acc = {0.0f, 0.0f, -GRAVITY};
        i.att.valid = 1;
        // After the memset a 0 would mean fresh data; these start range, local position and flow
        // as absent until a test enables them.
        i.range_stale = 1;
        i.loc_stale = 1;
        i.flow_stale = 1;
        g_learned = 0;
        nav_set_hover_learner(learner);
    }
    void TearDown() override {
        console_set_log_sink(nullptr);
        nav_set_hover_learner(nullptr);
    }
    void run(int cycles) {
        for (int k = 0; k < cycles; k++) {
            // A barometer sample arrives every tenth cycle, at 50 Hz. The counter is a member, so
            // the spacing survives many short runs.
            in.inav.baro_new = (n++ % 10) == 0;
            in.inav.flow_px += in.inav.flow_vx * DT;  // a flow that agrees with itself
            in.inav.flow_py += in.inav.flow_vy * DT;
            nav_step(&in);
        }
    }
    // At rest until the barometric altitude is valid.
    void settle() {
        // A failed ASSERT leaves only this helper, not the test that called it.
        run(1000);
        ASSERT_TRUE(nav_flag(NAV_FLAG_ALT_ABS));
    }
    nav_input_t in;
    int n = 0;
};

TEST_F(Nav, SnapshotIsUpPositiveWithAHeadingFrameVelocity) {
    settle();
    in.inav.range_stale = 0;
    // Nothing clears this flag, so every following cycle counts as a new range sample.
    in.inav.range_new = 1;
    in.inav.range_h = 1.25f;
    in.inav.baro_altf = 0.5f;
    in.yaw = 90.0f;
    run(3000);
    NavSnapshot s;
    nav_snapshot(&s);
    const inav_record_t *r = inav_record();
    // The filter's record is z down, hence the minus signs in these comparisons.
    EXPECT_FLOAT_EQ(s.v[NAV_ALT_ABS], -r->pos_abs.z);
    EXPECT_NEAR(s.v[NAV_ALT_ABS], 0.5f, 0.05f);
    EXPECT_FLOAT_EQ(s.v[NAV_ALT_REL], -r->pos_rel.z);
    EXPECT_NEAR(s.v[NAV_ALT_REL], 1.25f, 0.01f);
    EXPECT_FLOAT_EQ(s.v[NAV_VEL_Z], -r->vel.z);
    EXPECT_FLOAT_EQ(s.v[NAV_VEL_Z2], -r->vel.z);
    EXPECT_TRUE(s.flags[NAV_FLAG_ALT_REL]);
    EXPECT_TRUE(s.flags[NAV_FLAG_ALT_ABS]);
    EXPECT_FALSE(s.flags[NAV_FLAG_POS_REL]);
    EXPECT_NEAR(s.v[NAV_ACC_RAW_NORM], GRAVITY, 1e-4f);
    EXPECT_TRUE(nav_drive(INAV_ALT_REL));
    EXPECT_TRUE(nav_any_alt_valid());
    EXPECT_FALSE(nav_any_pos_valid());
    // Moving north at heading 90: all of it to the left.
    in.inav.flow_stale = 0;
    in.inav.flow_new = 1;
    in.inav.flow_vx = 1.0f;
    run(8000);
    // North 1, east 0 at heading 90: forward is 1 * cos 90 = 0, right is -1 * sin 90 = -1.
    EXPECT_NEAR(nav_vel_x(), 1.0f, 0.01f);
    EXPECT_NEAR(nav_vel_fwd(), 0.0f, 0.01f);
    EXPECT_NEAR(nav_vel_right(), -1.0f, 0.01f);
    EXPECT_TRUE(nav_any_pos_valid());
    // 25 and 6 are the counts themselves, the first indices past the end.
    EXPECT_TRUE(std::isnan(nav_value(25)));
    EXPECT_TRUE(std::isnan(nav_value(-1)));
    EXPECT_EQ(nav_flag(6), 0);
}

TEST_F(Nav, HomeAtTheArmedEdgeOnly) {
    settle();
    EXPECT_FALSE(nav_home(nullptr));
    in.inav.baro_altf = 0.2f;
    run(500);
    in.inav.armed = 1;
    run(1);
    NavSnapshot home, now;
    ASSERT_TRUE(nav_home(&home));
    nav_snapshot(&now);
    EXPECT_EQ(std::memcmp(&home, &now, sizeof home), 0);
    EXPECT_EQ(count_lines("arm pos("), 1);
    char want[64];
    // Values 0 to 2 are the absolute x, y and altitude.
    snprintf(want, sizeof want, "[NAV]arm pos(%3.3f,%3.3f,%3.3f)", home.v[0], home.v[1], home.v[2]);
    EXPECT_EQ(count_lines(want), 1);
    // Moves the altitude well away from the 0.2 m at arming, so a home that kept following would
    // differ.
    in.inav.baro_altf = 1.0f;
    run(500);  // armed: home stays as taken
    NavSnapshot later;
    nav_home(&later);
    EXPECT_EQ(std::memcmp(&home, &later, sizeof home), 0);
    EXPECT_EQ(count_lines("arm pos("), 1);
    in.inav.armed = 0;
    run(1);
    EXPECT_FALSE(nav_home_valid());
    // A second arming edge must record a new home and log a second line.
    in.inav.armed = 1;
    run(1);
    EXPECT_TRUE(nav_home_valid());
    EXPECT_EQ(count_lines("arm pos("), 2);
}

TEST_F(Nav, GroundReferenceAndHeight) {
    settle();
    in.inav.baro_altf = 3.0f;
    run(2000);
    EXPECT_EQ(nav_height(), 0.0f);  // disarmed
    in.inav.armed = 1;
    nav_set_ground_ref(1.0f);
    run(1);
    EXPECT_FLOAT_EQ(nav_ground_ref(), 1.0f);  // no range: kept
    // About 3.0 - 1.0 = 2 m.
    EXPECT_NEAR(nav_height(), nav_alt_abs() - 1.0f, 1e-5f);
    in.inav.range_stale = 0;
    in.inav.range_new = 1;
    in.inav.range_h = 0.8f;
    run(1000);
    EXPECT_FLOAT_EQ(nav_ground_ref(), nav_alt_abs() - nav_alt_rel());
    // 3.0 m absolute minus 0.8 m relative.
    EXPECT_NEAR(nav_ground_ref(), 2.2f, 0.05f);
    in.inav.range_stale = 1;
    const float ref = nav_ground_ref();
    run(10);
    EXPECT_FLOAT_EQ(nav_ground_ref(), ref);  // kept while the range is invalid
    in.inav.armed = 0;
    run(1);
    EXPECT_EQ(nav_height(), 0.0f);
}

TEST_F(Nav, HeightForTelemetryFallsBackInOrder) {
    settle();
    struct Case {
        const char *what;
        bool rel, loc, range, armed;
        float ground_ref;
        float want;  // NaN: the absolute altitude above the reference
    } cases[] = {
        {"relative", true, true, true, true, 0.0f, 1.5f},
        {"local", false, true, true, true, 0.0f, 2.5f},
        {"range value", false, false, true, true, 0.0f, 0.7f},
        {"above the reference", false, false, false, true, -2.0f, NAN},
        {"below ground", false, false, false, true, 50.0f, 0.0f},
        {"not a number", false, false, false, true, NAN, 99999.9f},
        {"disarmed", false, false, false, false, 0.0f, 0.0f},
    };
    // The cases share one running filter, so each sets every source flag anew instead of relying
    // on the one before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        inav_input_t &i = in.inav;
        i.armed = c.armed;
        i.range_stale = !c.rel;
        i.range_new = c.rel;
        i.range_h = 1.5f;
        i.loc_stale = !c.loc;
        i.loc_z_valid = c.loc;
        i.loc_new = c.loc;
        i.loc_z = 2.5f;
        i.loc_vz_var = 1.0f;
        in.range_has = c.range;
        in.range = 0.7f;
        run(1);
        nav_set_ground_ref(c.ground_ref);
        run(1);
        // Relative and local altitude pass through the filter and need time to settle; the plain
        // range value does not.
        if (c.rel || c.loc) run(1000);
        // Set again because the settling cycles come after the first call. With a valid range the
        // reference follows the altitudes, so setting it would have no effect.
        if (!c.rel) nav_set_ground_ref(c.ground_ref);
        run(1);
        // The barometer stays at 0 here, so a reference of -2 gives about 2 m, while 50 gives a
        // negative height that is limited to 0.
        const float want = std::isnan(c.want) ? nav_alt_abs() - c.ground_ref : c.want;
        EXPECT_NEAR(nav_height(), want, 0.02f);
    }
}

TEST_F(Nav, LinksOfTheLowerLayers) {
    settle();
    // A level calibration starts the barometric solution over at rest.
    sensing_links()->acc_calibrated();
    run(1);
    EXPECT_FALSE(nav_flag(NAV_FLAG_ALT_ABS));
    // Drops the lines logged while settling, so the count below covers only the restart.
    lines().clear();
    run(1000);
    EXPECT_EQ(count_lines("alt_abs acc check done"), 1);
    EXPECT_TRUE(nav_flag(NAV_FLAG_ALT_ABS));
    // The flow module's height and the attitude filter's speed.
    in.inav.range_stale = 0;
    in.inav.range_new = 1;
    in.inav.range_h = 1.3f;
    run(1);
    // Disarmed and with range_has 0, only the relative altitude can supply 1.3, so it must adopt
    // the first range sample within one cycle.
    EXPECT_FLOAT_EQ(sensing_links()->nav_height(), 1.3f);
    // Start values that a vehicle at rest would not report, so outputs left unwritten are noticed.
    float fwd = 1, right = 1;
    sensing_links()->nav_speed(&fwd, &right);
    EXPECT_EQ(fwd, nav_vel_fwd());
    EXPECT_EQ(right, nav_vel_right());
    // The remote's telemetry.
    radio_motion_reply_t m;
    input_links()->motion(&m);
    EXPECT_FLOAT_EQ(m.height, 1.3f);
    EXPECT_EQ(m.vel[2], nav_vel_z());
    EXPECT_EQ(m.local[0], nav_pos_rel_x());
}

TEST_F(Nav, HoverLearningFollowsTheAttitudeWhileStill) {
    settle();
    in.inav.att.roll = 4.0f;
    in.inav.att.pitch = -2.0f;
    // Learning reads the attitude taken in by the last step, so each change of attitude needs a
    // cycle first.
    run(1);
    for (int k = 0; k < 1000; k++) nav_learn_hover();
    // 1 - 0.999^1000 is about 0.632, which puts the roll trim near 2.53 and the pitch trim near
    // -1.26.
    const float f = 1.0f - std::pow(0.999f, 1000.0f);
    EXPECT_NEAR(nav_trim_roll(), 4.0f * f, 0.01f);
    EXPECT_NEAR(nav_trim_pitch(), -2.0f * f, 0.01f);
    EXPECT_EQ(g_learned, 1000);
    // Never beyond 10 degrees; a NaN attitude gives 0.
    in.inav.att.roll = 60.0f;
    run(1);
    // Unlimited, the trim would end near 59.6. Exactly 10 shows that the limit acts on the trim
    // itself: following a limited 10 would only reach about 9.95.
    for (int k = 0; k < 5000; k++) nav_learn_hover();
    EXPECT_FLOAT_EQ(nav_trim_roll(), 10.0f);
    in.inav.att.roll = NAN;
    run(1);
    nav_learn_hover();
    EXPECT_EQ(nav_trim_roll(), 0.0f);
    // Moving: nothing learned.
    in.inav.att.roll = 4.0f;
    in.inav.flow_stale = 0;
    in.inav.flow_new = 1;
    in.inav.flow_vx = 0.5f;
    // Brings the speed towards 0.5 m/s, far above the 0.06 m/s limit for learning.
    run(2000);
    const float pitch = nav_trim_pitch();
    g_learned = 0;
    nav_learn_hover();
    EXPECT_EQ(g_learned, 0);
    EXPECT_EQ(nav_trim_pitch(), pitch);
    // Still the 0 left by the NaN; a single learning call at 4 degrees would have made it 0.004.
    EXPECT_EQ(nav_trim_roll(), 0.0f);
}

}  // namespace
