// The navigation filter driven cycle by cycle through its input record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/tests/console_lines.h"
#include "sensing/inav.h"

namespace {

// Drives the navigation filter one 2 ms cycle at a time from a hand-built input record, then
// checks the record it publishes and the console lines it prints. The fixture keeps a single
// input, which tests edit between calls of step() and which holds its values until changed again.
// step() alone writes the barometer's new and unusable flags, so a test steers the barometer
// through its height and speed only. Tests that need a valid absolute altitude call settle()
// first, because the filter must see a quiet stretch before it trusts that estimate.
constexpr float DT = 0.002f;

using pilottest::capture;
using pilottest::count_lines;
using pilottest::lines;

// A level vehicle at rest whose vertical accelerometer reads `err` too much.
att_record_t level(float acc_err_z) {
    att_record_t a;
    std::memset(&a, 0, sizeof a);
    for (int i = 0; i < 3; i++) a.R.m[i][i] = 1.0f;
    // With an identity attitude, body and earth axes coincide, and z points down, so an
    // accelerometer at rest reads -GRAVITY. The error is added with its own sign, which is the
    // sign later expected in acc_bias.z.
    a.acc = {0.0f, 0.0f, -GRAVITY + acc_err_z};
    a.valid = 1;
    return a;
}

bool state_finite(const inav_record_t *r) {
    // Each entry points at the x of a vector and the loop reads three floats from there, so x, y
    // and z must lie next to each other. Innovations are not checked, as they may be NaN while the
    // state stays finite.
    const float *f[] = {&r->pos_abs.x, &r->pos_loc.x, &r->pos_rel.x, &r->vel.x, &r->acc_bias.x};
    for (const float *v : f)
        for (int i = 0; i < 3; i++)
            if (!std::isfinite(v[i])) return false;
    for (float b : r->bias)
        if (!std::isfinite(b)) return false;
    return true;
}

class Inav : public ::testing::Test {
  protected:
    // Must reset everything a test can change, because one test also calls it by hand to start
    // each of its cases afresh.
    void SetUp() override {
        console_init();
        console_set_level(1);
        lines().clear();
        console_set_log_sink(capture);
        inav_init();
        // Drops whatever inav_init() printed, so line counts cover only the cycles that follow.
        lines().clear();
        std::memset(&in, 0, sizeof in);
        cycle = 0;
        baro_failed = false;
        in.dt = DT;
        in.att = level(0.0f);
        in.imu_status = 0;
        // With range, local position and flow all stale, only the barometer and the accelerometer
        // feed the filter until a test says otherwise.
        in.range_stale = 1;
        in.loc_stale = 1;
        in.flow_stale = 1;
    }
    void TearDown() override { console_set_log_sink(nullptr); }

    // One cycle; the barometer reports every 20 ms as it does on the board.
    void step() {
        in.baro_new = (cycle % 10) == 0;
        inav_step(&in);
        // Latches the fuse error and hands it back as an input. The flag is set after inav_step(),
        // so the filter first sees it in the next cycle.
        if (inav_record()->baro_fuse_error) baro_failed = true;
        in.baro_unusable = baro_failed;
        cycle++;
    }
    void run(int cycles) {
        for (int i = 0; i < cycles; i++) step();
    }
    // Cycles until `line` appears (at most `limit`), -1 when it never does.
    int run_until(const std::string &line, int limit) {
        for (int i = 0; i < limit; i++) {
            step();
            // Returns the count since SetUp(), not the steps made by this call. The two agree only
            // when this runs first, as in settle().
            if (count_lines(line) > 0) return cycle;
        }
        return -1;
    }
    // At rest until alt_abs is valid.
    void settle() {
        // 2000 cycles are 4 s, while the filter at rest needs about 0.8 s. A failed ASSERT leaves
        // only this helper, and the calling test carries on.
        ASSERT_GT(run_until("bias ready", 2000), 0);
        ASSERT_TRUE(inav_record()->valid[INAV_ALT_ABS]);
    }
    const inav_estimator_t &est(InavEstimator e) { return inav_record()->est[e]; }

    inav_input_t in;
    int cycle = 0;
    bool baro_failed = false;
};

TEST_F(Inav, AtRestSequenceTakesTheVerticalAccelerometerError) {
    struct Case {
        float err;
        int imu_ready;  // cycle from which the IMU status is healthy
    } cases[] = {{0.0f, 0}, {0.3f, 0}, {-0.25f, 0}, {0.3f, 600}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.err);
        SetUp();
        in.att = level(c.err);
        in.baro_altf = 0.37f;
        int done = -1, ready = -1;
        for (int i = 0; i < 1500; i++) {
            // An unhealthy status delays the bias but not the accelerometer check. In the last
            // case the check is done near cycle 150, the status turns healthy at 600 and the bias
            // is ready near 850.
            in.imu_status = cycle < c.imu_ready ? 5 : 0;
            step();
            const inav_record_t *r = inav_record();
            if (done < 0 && count_lines("alt_abs acc check done")) done = cycle;
            if (done < 0) {
                ASSERT_FLOAT_EQ(r->pos_abs.z, -0.37f) << cycle;  // tracks the barometer
            }
            if (ready < 0 && count_lines("alt_abs bias ready")) ready = cycle;
        }
        EXPECT_EQ(count_lines("reinit"), 1);
        EXPECT_EQ(count_lines("alt_abs acc check done"), 1);
        EXPECT_EQ(count_lines("alt_abs bias ready"), 1);
        EXPECT_NEAR(done, 150, 1);  // 0.3 s of quiet
        const int later = std::max(done, c.imu_ready);
        EXPECT_NEAR(ready - later, 250, 1);  // 0.5 s still
        EXPECT_TRUE(inav_record()->valid[INAV_ALT_ABS]);
        EXPECT_NEAR(inav_record()->acc_bias.z, c.err, 0.02f);
        char want[64];
        // The line was printed long before these 1500 cycles ended, so the match also requires the
        // bias to have stayed the same to three decimals since then.
        snprintf(want, sizeof want, "alt_abs bias ready %3.3f", inav_record()->acc_bias.z);
        EXPECT_EQ(count_lines(want), 1);
    }
}

TEST_F(Inav, FuseErrorIsPermanent) {
    settle();
    in.baro_altf = 6.0f;  // 6 m away from the estimate, disarmed and not pending
    run(1000);
    EXPECT_EQ(count_lines("alt_abs fuse error"), 1);
    EXPECT_TRUE(baro_failed);
    // baro_failed stays latched, so step() goes on reporting the barometer as unusable; the result
    // covers the filter together with that feedback.
    in.baro_altf = 0.0f;  // the barometer agreeing again changes nothing
    run(1000);
    EXPECT_FALSE(inav_record()->valid[INAV_ALT_ABS]);
    EXPECT_EQ(count_lines("alt_abs fuse error"), 1);
    EXPECT_EQ(count_lines("bias ready"), 1);
}

TEST_F(Inav, DisarmClearsFlagsAndEveryBias) {
    settle();
    in.armed = 1;
    in.range_stale = 0;
    in.range_new = 1;
    // Range, flow and barometer values that disagree with a vehicle at rest give the corrections
    // something to push into the biases.
    in.range_h = 1.0f;
    in.flow_stale = 0;
    in.flow_new = 1;
    in.flow_vx = 0.2f;
    in.baro_altf = 0.3f;
    run(500);
    const inav_record_t *r = inav_record();
    EXPECT_TRUE(r->valid[INAV_ALT_REL] && r->valid[INAV_POS_REL] && r->valid[INAV_ALT_ABS]);
    float moved = 0.0f;
    // Magnitudes are summed so that biases of opposite sign cannot cancel out to zero.
    for (float b : r->bias) moved += std::fabs(b);
    EXPECT_GT(moved, 0.0f);
    in.armed = 0;
    in.range_stale = 1;
    in.flow_stale = 1;
    step();
    EXPECT_EQ(count_lines("reinit"), 2);  // the first cycle and this disarm
    for (uint8_t v : r->valid) EXPECT_EQ(v, 0);
    for (float b : r->bias) EXPECT_EQ(b, 0.0f);
    EXPECT_EQ(r->acc_bias.x, 0.0f);
    EXPECT_EQ(r->acc_bias.y, 0.0f);
    // Staying disarmed must not restart the filter again; only the change from armed does.
    run(10);
    EXPECT_EQ(count_lines("reinit"), 2);
}

TEST_F(Inav, ProfileWeights) {
    settle();
    in.armed = 1;
    struct Case {
        int profile;
        float p, v, b;
    } cases[] = {{1, 2.2f, 1.5f, 0.001f},
                 {2, 8.0f, 1.5f, 0.0f},
                 {3, 0.2f, 0.2f, 0.02f},
                 {4, 0.7f, 0.7f, 0.02f},
                 {5, 0.65f, 0.65f, 0.13f}};
    for (const Case &c : cases) {
        inav_set_alt_abs_profile(c.profile);
        step();
        const inav_estimator_t &e = est(INAV_EST_ALT_ABS);
        EXPECT_FLOAT_EQ(e.w_pos, c.p) << c.profile;
        EXPECT_FLOAT_EQ(e.w_vel, c.v) << c.profile;
        EXPECT_FLOAT_EQ(e.w_bias, c.b) << c.profile;
    }
    // Take-off's profile 1 then a mode change: back to the defaults in 0.0004 steps.
    inav_set_alt_abs_profile(1);
    step();
    inav_reset_profiles();
    int n = 0;
    // The position weight has the longest way to go: (2.2 - 0.45) / 0.0004 = 4375 cycles, against
    // 2375 for the velocity weight. The exact comparison needs the ramp to land on 0.45 itself; a
    // ramp that stepped past it would run into the 10000 limit.
    while (est(INAV_EST_ALT_ABS).w_pos != 0.45f && n < 10000) {
        step();
        n++;
    }
    EXPECT_NEAR(n, 4375, 1);
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_vel, 0.55f);
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_bias, 0.09f);
    run(10);
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_pos, 0.45f);  // stays
    // A flip's profile 2 leaves the targets: the return is immediate.
    inav_set_alt_abs_profile(2);
    step();
    inav_reset_profiles();
    step();
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_pos, 0.45f);
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_vel, 0.55f);
}

TEST_F(Inav, VelocityJumpHoldsLowWeightsForTwentyMilliseconds) {
    settle();
    in.armed = 1;
    run(10);
    in.baro_velf = 1.0f;  // the barometer's speed 1 m/s away from the estimate
    step();
    EXPECT_FLOAT_EQ(est(INAV_EST_ALT_ABS).w_pos, 0.3f);
    in.baro_velf = 0.0f;
    // Starts at 1 for the step that saw the jump. Ten more cycles of 2 ms use up the 0.02 s, and
    // the count includes the cycle in which the weight changes back.
    int held = 1;
    while (est(INAV_EST_ALT_ABS).w_pos == 0.3f && held < 100) {
        step();
        held++;
    }
    EXPECT_NEAR(held, 11, 1);  // 0.02 s counted down from the first
    // With the check off the same jump holds nothing.
    inav_set_vz_check(0);
    in.baro_velf = 1.0f;
    step();
    EXPECT_NE(est(INAV_EST_ALT_ABS).w_pos, 0.3f);
}

TEST_F(Inav, NonFiniteInputsNeverReachTheState) {
    settle();
    in.armed = 1;
    in.flow_stale = 0;
    run(50);
    struct Case {
        const char *what;
        void (*spoil)(inav_input_t *);
    } cases[] = {
        {"dt", [](inav_input_t *i) { i->dt = NAN; }},
        {"dt inf", [](inav_input_t *i) { i->dt = INFINITY; }},
        {"acceleration", [](inav_input_t *i) { i->att.acc.z = NAN; }},
        {"barometer", [](inav_input_t *i) { i->baro_altf = NAN; }},
        {"barometer speed", [](inav_input_t *i) { i->baro_velf = INFINITY; }},
        {"flow",
         [](inav_input_t *i) {
             // Flow and range samples count as new only when the test says so, and range must also
             // stop being stale, or the NaN would not be offered as a measurement.
             i->flow_new = 1;
             i->flow_vx = NAN;
         }},
        {"range",
         [](inav_input_t *i) {
             i->range_stale = 0;
             i->range_new = 1;
             i->range_h = NAN;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const inav_input_t good = in;
        c.spoil(&in);
        // Thirty cycles contain three barometer samples, so a spoiled barometer value arrives as a
        // new one. The filter is not restarted between cases, so damage from one would carry into
        // the next.
        run(30);
        EXPECT_TRUE(state_finite(inav_record()));
        in = good;
        run(30);
        EXPECT_TRUE(state_finite(inav_record()));
    }
}

TEST_F(Inav, NonFiniteInnovationSkipsTheWholeCorrection) {
    settle();
    in.armed = 1;
    in.baro_altf = 0.5f;  // something to correct
    run(20);
    while (cycle % 10) step();
    // A copy, because the record changes with each step. The cycle count is now a multiple of ten,
    // so the next step brings a new barometer sample.
    const inav_record_t before = *inav_record();
    in.baro_altf = NAN;
    step();  // a new sample: the innovations are NaN
    const inav_record_t *r = inav_record();
    // The NaN innovation proves that the sample was processed, not passed over.
    EXPECT_TRUE(std::isnan(r->est[INAV_EST_ALT_ABS].e_p.z));
    // Only the prediction moved the state.
    const float a = r->acc_earth.z;
    EXPECT_EQ(r->vel.z, before.vel.z + a * DT);
    EXPECT_EQ(r->acc_bias.z, before.acc_bias.z);
    EXPECT_EQ(r->bias[INAV_BIAS_ALT_ABS_Z], before.bias[INAV_BIAS_ALT_ABS_Z]);
    // Position is predicted from the velocity before this cycle's update. The comparison is exact,
    // so the expression has to follow the filter's own order of arithmetic.
    EXPECT_EQ(r->pos_abs.z, before.pos_abs.z + (before.vel.z * DT + a * DT * DT / 2.0f));
    // The next good sample corrects again.
    in.baro_altf = 0.5f;
    run(10);
    EXPECT_NE(r->acc_bias.z, before.acc_bias.z);
}

TEST_F(Inav, RangeTakesTheVerticalVelocityAndHandsBack) {
    settle();
    in.armed = 1;
    in.range_stale = 0;
    in.range_h = 1.0f;
    for (int i = 0; i < 1000; i++) {
        in.range_new = (cycle % 10) == 0;
        // Swings by 0.3 m/s about four times a second. Had the barometer still driven the vertical
        // velocity, it would show in vel.z, which has to stay within 0.02.
        in.baro_velf = 0.3f * std::sin(i * 0.05f);  // a noisy barometer
        step();
    }
    const inav_record_t *r = inav_record();
    EXPECT_TRUE(r->drive[INAV_ALT_REL]);
    EXPECT_FALSE(r->drive[INAV_ALT_ABS]);
    EXPECT_NEAR(-r->pos_rel.z, 1.0f, 0.01f);
    EXPECT_NEAR(r->vel.z, 0.0f, 0.02f);
    const float vz = r->vel.z, alt = r->pos_abs.z;
    in.range_stale = 1;
    step();
    EXPECT_FALSE(r->valid[INAV_ALT_REL]);
    // The second step gives the absolute altitude time to take over, since the first one only
    // drops the relative altitude's validity.
    step();
    EXPECT_TRUE(r->drive[INAV_ALT_ABS]);
    EXPECT_NEAR(r->vel.z, vz, 0.01f);
    EXPECT_NEAR(r->pos_abs.z, alt, 0.01f);
    // Back: valid at once at the measured height.
    in.range_stale = 0;
    in.range_new = 1;
    in.range_h = 1.4f;
    step();
    EXPECT_TRUE(r->valid[INAV_ALT_REL]);
    EXPECT_NEAR(-r->pos_rel.z, 1.4f, 1e-4f);
}

TEST_F(Inav, PosRelResetTakesTheFlowExactly) {
    in.flow_stale = 0;
    in.flow_px = 2.0f;
    in.flow_py = -1.0f;
    in.flow_vx = 0.5f;
    in.flow_vy = 0.25f;
    in.flow_new = 1;
    run(5);
    const inav_record_t *r = inav_record();
    // Becoming valid does not copy the flow position; after five cycles the estimate is still
    // being pulled towards it. Only the requested reset gives exact equality.
    EXPECT_NE(r->pos_rel.x, 2.0f);
    inav_pos_rel_reset();
    step();
    EXPECT_EQ(r->pos_rel.x, 2.0f);
    EXPECT_EQ(r->pos_rel.y, -1.0f);
    EXPECT_EQ(r->vel.x, 0.5f);
    EXPECT_EQ(r->vel.y, 0.25f);
    // The reset is used up: the next samples correct gradually again.
    in.flow_px = 3.0f;
    // One cycle may close less than a tenth of the 1 m gap between 2.0 and 3.0; a reset still
    // pending would jump straight to 3.0.
    step();
    EXPECT_LT(r->pos_rel.x, 2.1f);
}

TEST_F(Inav, PosRelProfilesAndValidity) {
    const inav_record_t *r = inav_record();
    step();
    EXPECT_FALSE(r->valid[INAV_POS_REL]);
    EXPECT_FALSE(r->drive[INAV_POS_REL]);
    // flow_new stays 0 throughout, so validity here follows from the flow no longer being stale.
    in.flow_stale = 0;
    struct Case {
        int profile;
        float p, v, b;
    } cases[] = {{0, 1.2f, 1.2f, 0.7f}, {1, 1.0f, 3.0f, 0.4f},  {2, 3.0f, 10.0f, 0.0f},
                 {4, 1.0f, 1.5f, 3.0f}, {5, 1.0f, 1.5f, 0.02f}, {6, 1.0f, 7.0f, 0.3f},
                 {3, 1.0f, 7.0f, 0.3f}};  // 3 is not a profile: kept
    for (const Case &c : cases) {
        inav_set_pos_rel_profile(c.profile);
        step();
        const inav_estimator_t &e = est(INAV_EST_POS_REL);
        EXPECT_FLOAT_EQ(e.w_pos, c.p) << c.profile;
        EXPECT_FLOAT_EQ(e.w_vel, c.v) << c.profile;
        EXPECT_FLOAT_EQ(e.w_bias, c.b) << c.profile;
    }
    EXPECT_TRUE(r->valid[INAV_POS_REL]);
    EXPECT_TRUE(r->drive[INAV_POS_REL]);
    // Unlike the absolute altitude's ramp after profile 1, these weights are back after a single
    // step.
    inav_reset_profiles();
    step();
    EXPECT_FLOAT_EQ(est(INAV_EST_POS_REL).w_pos, 1.2f);
}

TEST_F(Inav, PosLocGateInvalidatesAfterThreeSecondsAndRestarts) {
    const inav_record_t *r = inav_record();
    in.loc_stale = 0;
    in.loc_x = 4.0f;
    in.loc_y = -3.0f;
    in.loc_new = 1;
    step();
    EXPECT_TRUE(r->valid[INAV_POS_LOC]);
    EXPECT_EQ(r->pos_loc.x, 4.0f);
    EXPECT_EQ(r->pos_loc.y, -3.0f);
    in.loc_pos_usable = 1;
    step();
    EXPECT_TRUE(r->drive[INAV_POS_LOC]);
    // Not position-usable: the velocity only integrates (0 at rest), so the
    // measured speed stays that far away from it.
    in.loc_pos_usable = 0;
    // Each axis is judged by itself. The pair 1.4 and -1.4 has a length of 1.98 yet never trips,
    // while -1.5 on one axis does, so the limit lies between 1.4 and 1.5 per axis.
    struct Case {
        float vx, vy;
        int cycles;  // until invalid, 0: never within 4 s
    } cases[] = {{1.4f, -1.4f, 0}, {2.0f, 0.0f, 1500}, {0.0f, -1.5f, 1500}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.vx);
        in.loc_vx = c.vx;
        in.loc_vy = c.vy;
        int n = 0;
        while (r->valid[INAV_POS_LOC] && n < 2000) {
            step();
            n++;
        }
        if (c.cycles) {
            EXPECT_NEAR(n, c.cycles, 1);  // 3 s
            // A new position makes a restart from the measurement distinguishable from an estimate
            // that was merely kept at 4.0.
            in.loc_x = 7.0f;
            step();  // one cycle later: restarted from the measurement
            EXPECT_TRUE(r->valid[INAV_POS_LOC]);
            EXPECT_EQ(r->pos_loc.x, 7.0f);
            in.loc_x = 4.0f;
            // Agreeing speeds clear the way for the next case, which must again last the full 1500
            // cycles.
            in.loc_vx = in.loc_vy = 0.0f;
            run(5);
        } else {
            EXPECT_EQ(n, 2000);
        }
    }
    in.loc_stale = 1;
    step();
    EXPECT_FALSE(r->valid[INAV_POS_LOC]);
}

TEST_F(Inav, AltAbsHasNoSayWhileTheAttitudeIsInvalid) {
    in.att.valid = 0;
    // 500 cycles are 1 s, longer than the roughly 400 in which a valid attitude at rest completes
    // both the check and the bias.
    run(500);
    EXPECT_EQ(count_lines("acc check done"), 0);
    EXPECT_EQ(count_lines("reinit"), 1);
    EXPECT_FALSE(inav_record()->valid[INAV_ALT_ABS]);
}

}  // namespace
