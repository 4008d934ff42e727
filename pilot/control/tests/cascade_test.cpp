// The horizontal and vertical hold steps (source priority, recapture of
// targets), the learned integrators and the gain presets that modes switch
// between, driven through the input record.
#include <gtest/gtest.h>

#include <cmath>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "core/console.h"
#include "core/param.h"

namespace {

constexpr float DT = 0.002f;

class Cascade : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(0);
        param_store_init();
        *ctl_inputs() = ctl_inputs_t{};
        cascade_init();
    }
    void TearDown() override { param_reset_all(); }
    ctl_inputs_t *in() { return ctl_inputs(); }
    void place(CtlSource s, float x, float y, float alt) {
        in()->pos_x[s] = x;
        in()->pos_y[s] = y;
        in()->alt[s] = alt;
    }
};

TEST_F(Cascade, PositionHoldPrefersAbsoluteThenLocalThenRelative) {
    struct Case {
        const char *name;
        uint8_t abs, loc, rel;
        CtlSource want;
    };
    const Case cases[] = {
        {"none", 0, 0, 0, CTL_SRC_NONE},
        {"relative only", 0, 0, 1, CTL_SRC_REL},
        {"local over relative", 0, 1, 1, CTL_SRC_LOC},
        {"absolute over all", 1, 1, 1, CTL_SRC_ABS},
        {"absolute over relative", 1, 0, 1, CTL_SRC_ABS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        in()->pos_valid[CTL_SRC_ABS] = c.abs;
        in()->pos_valid[CTL_SRC_LOC] = c.loc;
        in()->pos_valid[CTL_SRC_REL] = c.rel;
        pos_hold_step(DT, 0, 0, 0, 1);
        EXPECT_EQ(pos_hold_source(), c.want);
    }
}

TEST_F(Cascade, NoSourceHoldsWingsLevel) {
    in()->roll = 5.0f;
    att_set_angle_targets(12.0f, -7.0f);
    pos_hold_step(DT, 0, 0, 0, 1);
    float r, p, y;
    att_get_angle_targets(&r, &p, &y);
    EXPECT_EQ(r, 0.0f);
    EXPECT_EQ(p, 0.0f);
    float rr, rp, ry;
    att_get_rate_targets(&rr, &rp, &ry);
    EXPECT_LT(rr, 0.0f);  // rolling back towards level
}

TEST_F(Cascade, WorldVelocityIsRotatedIntoTheHeadingFrame) {
    // 1 m north of the target the way back is south: straight back when
    // facing north, to the right when facing east, ahead facing south.
    struct Case {
        float yaw;
        float vx, vy;  // body-frame velocity target sign
    };
    const Case cases[] = {{0.0f, -1, 0}, {90.0f, 0, 1}, {180.0f, 1, 0}, {-90.0f, 0, -1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.yaw);
        cascade_init();
        in()->yaw = c.yaw;
        in()->pos_valid[CTL_SRC_REL] = 1;
        place(CTL_SRC_REL, 1.0f, 0.0f, 0.0f);
        pos_set_target(CTL_SRC_REL, 0.0f, 0.0f);
        for (int i = 0; i < 200; i++) pos_xy_step(DT, CTL_SRC_REL, 5.0f, 0);
        float vx, vy;
        vel_get_xy_targets(&vx, &vy);
        const float len = std::sqrt(vx * vx + vy * vy);
        ASSERT_GT(len, 0.1f);
        EXPECT_NEAR(vx / len, c.vx, 1e-3);
        EXPECT_NEAR(vy / len, c.vy, 1e-3);
    }
}

TEST_F(Cascade, RecaptureStartsAFallBackWhereTheAircraftIs) {
    // Absolute in use: the lower sources follow the aircraft every call.
    in()->pos_valid[CTL_SRC_ABS] = 1;
    in()->pos_valid[CTL_SRC_REL] = 1;
    place(CTL_SRC_ABS, 10.0f, 20.0f, 5.0f);
    place(CTL_SRC_REL, 3.0f, 4.0f, 1.0f);
    pos_hold_step(DT, 0, 0, 1, 1);  // both just became valid: both captured
    float x, y;
    pos_get_target(CTL_SRC_ABS, &x, &y);
    EXPECT_EQ(x, 10.0f);
    pos_set_target(CTL_SRC_ABS, 11.0f, 21.0f);
    place(CTL_SRC_REL, 3.5f, 4.5f, 1.0f);
    pos_hold_step(DT, 0, 0, 1, 1);
    pos_get_target(CTL_SRC_REL, &x, &y);
    EXPECT_EQ(x, 3.5f);
    EXPECT_EQ(y, 4.5f);
    pos_get_target(CTL_SRC_ABS, &x, &y);
    EXPECT_EQ(x, 11.0f);  // the source in use keeps its target
    EXPECT_EQ(y, 21.0f);

    // GPS lost: relative takes over from where the aircraft was last seen.
    in()->pos_valid[CTL_SRC_ABS] = 0;
    place(CTL_SRC_REL, 3.6f, 4.6f, 1.0f);
    pos_hold_step(DT, 0, 0, 1, 1);
    EXPECT_EQ(pos_hold_source(), CTL_SRC_REL);
    pos_get_target(CTL_SRC_REL, &x, &y);
    EXPECT_EQ(x, 3.5f);
    EXPECT_EQ(y, 4.5f);

    // Local becomes valid: its target is captured at once.
    in()->pos_valid[CTL_SRC_LOC] = 1;
    place(CTL_SRC_LOC, -2.0f, 7.0f, 1.0f);
    pos_hold_step(DT, 0, 0, 1, 1);
    EXPECT_EQ(pos_hold_source(), CTL_SRC_LOC);
    pos_get_target(CTL_SRC_LOC, &x, &y);
    EXPECT_EQ(x, -2.0f);
    EXPECT_EQ(y, 7.0f);

    // Without recapture nothing moves.
    pos_set_target(CTL_SRC_REL, 0.0f, 0.0f);
    pos_hold_step(DT, 0, 0, 0, 1);
    pos_get_target(CTL_SRC_REL, &x, &y);
    EXPECT_EQ(x, 0.0f);
}

TEST_F(Cascade, ControllersRunWithoutApply) {
    in()->pos_valid[CTL_SRC_REL] = 1;
    place(CTL_SRC_REL, 1.0f, 0.0f, 0.0f);
    pos_set_target(CTL_SRC_REL, 0.0f, 0.0f);
    for (int i = 0; i < 50; i++) pos_hold_step(DT, 0, 0, 0, 0);
    EXPECT_LT(cascade_pid(PID_PX)->out_filtered, 0.0f);  // the controller ran
    float vx, vy;
    vel_get_xy_targets(&vx, &vy);
    EXPECT_EQ(vx, 0.0f);  // but nothing was flown
}

TEST_F(Cascade, AltitudeHoldPrefersRelativeAndCapturesTheOthers) {
    in()->alt_valid[CTL_SRC_ABS] = 1;
    in()->alt_valid[CTL_SRC_REL] = 1;
    place(CTL_SRC_ABS, 0, 0, 101.0f);
    place(CTL_SRC_REL, 0, 0, 1.0f);
    in()->ground_ref = 100.0f;
    alt_hold_step(DT, 0, 1);  // both just became valid: both captured
    EXPECT_FLOAT_EQ(alt_get_target(CTL_SRC_REL), 1.0f);
    alt_set_height(1.5f);
    alt_hold_step(DT, 0, 1);
    EXPECT_EQ(alt_hold_source(), CTL_SRC_REL);
    EXPECT_FLOAT_EQ(alt_get_target(CTL_SRC_REL), 1.5f);
    EXPECT_FLOAT_EQ(alt_get_target(CTL_SRC_ABS), 101.0f);  // follows the aircraft
    EXPECT_GT(vel_get_z_target(), 0.0f);                   // climbing to 1.5
    // Range lost: the absolute source continues from its captured target.
    in()->alt_valid[CTL_SRC_REL] = 0;
    place(CTL_SRC_ABS, 0, 0, 101.2f);
    alt_hold_step(DT, 0, 1);
    EXPECT_EQ(alt_hold_source(), CTL_SRC_ABS);
    EXPECT_FLOAT_EQ(alt_get_target(CTL_SRC_ABS), 101.0f);
    EXPECT_LT(vel_get_z_target(), 0.0f);
    // None valid: zero vertical speed.
    in()->alt_valid[CTL_SRC_ABS] = 0;
    alt_hold_step(DT, 0, 1);
    EXPECT_EQ(alt_hold_source(), CTL_SRC_NONE);
    EXPECT_EQ(vel_get_z_target(), 0.0f);
}

TEST_F(Cascade, LearnedIntegratorsFollowSlowlyAndGoBack) {
    Pid *vx = cascade_pid_mut(PID_VX), *vy = cascade_pid_mut(PID_VY);
    vel_learned_set(0.0f, 0.0f);
    vx->integrator = 0.2f;
    vy->integrator = -0.1f;
    float x = 0, y = 0, ref_x = 0, ref_y = 0;
    for (int i = 0; i < 1000; i++) {
        vel_learned_update();
        ref_x = 0.999f * ref_x + 0.001f * 0.2f;
        ref_y = 0.999f * ref_y + 0.001f * -0.1f;
    }
    vel_learned_get(&x, &y);
    EXPECT_FLOAT_EQ(x, ref_x);
    EXPECT_FLOAT_EQ(y, ref_y);
    EXPECT_NEAR(x, 0.2f * (1 - std::pow(0.999, 1000)), 1e-4);
    vx->integrator = 0.0f;
    vy->integrator = 0.0f;
    vel_learned_blend();
    EXPECT_FLOAT_EQ(vx->integrator, 0.02f * x);
    EXPECT_FLOAT_EQ(vy->integrator, 0.02f * y);
    vel_learned_apply();
    EXPECT_FLOAT_EQ(vx->integrator, x);
    EXPECT_FLOAT_EQ(vy->integrator, y);
}

TEST_F(Cascade, BaselinesUndoEveryPreset) {
    // Each preset, then the mode change's baselines: every gain, limit and
    // cap is back at its start value.
    Pid start[PID_COUNT];
    for (int p = 0; p < PID_COUNT; p++) start[p] = *cascade_pid(static_cast<CtlPid>(p));
    void (*presets[])() = {
        att_gains_flip,
        att_gains_takeoff,
        att_gains_no_limits,
        pos_gains_takeoff,
        pos_gains_landed,
        alt_gains_land,
        alt_gains_flip,
        pos_gains_flip,
        pos_gains_circle,
        pos_gains_hold_small,
        pos_gains_mission,
        [] { pos_gains_goto(0, 0); },
        [] { pos_gains_goto(1, 1); },
        [] { alt_gains_mission(0); },
        [] { alt_gains_mission(1); },
        [] { pos_gains_track_lines(1); },
        [] { pos_gains_vision(0, 0); },
        [] { pos_gains_vision(1, 1); },
    };
    for (auto preset : presets) preset();
    pos_gains_default();
    alt_gains_default();
    att_gains_default();
    for (int p = 0; p < PID_COUNT; p++) {
        SCOPED_TRACE(p);
        const Pid &now = *cascade_pid(static_cast<CtlPid>(p));
        EXPECT_EQ(now.kp, start[p].kp);
        EXPECT_EQ(now.ki, start[p].ki);
        EXPECT_EQ(now.kd, start[p].kd);
        EXPECT_EQ(now.d_alpha, start[p].d_alpha);
        EXPECT_EQ(now.i_step_max, start[p].i_step_max);
        EXPECT_EQ(now.i_max, start[p].i_max);
        // The hover integrator may go down to -1 after a mode change.
        EXPECT_EQ(now.i_min, p == PID_VZ ? -1.0f : start[p].i_min);
    }
    // The stop mode's full reset: the hover integrator back to 0.55 in [0.4, 1].
    cascade_pid_mut(PID_VZ)->integrator = 0.1f;
    ctl_full_reset();
    EXPECT_FLOAT_EQ(cascade_pid(PID_VZ)->integrator, 0.55f);
    EXPECT_EQ(cascade_pid(PID_VZ)->i_min, 0.4f);
    att_gains_reset();
    EXPECT_FLOAT_EQ(cascade_pid(PID_RR)->integrator, -0.01f);
}

TEST_F(Cascade, PositionHoldSmallErrorIntegratesOnlyNearTheTarget) {
    cascade_pid_mut(PID_VX)->error = 0.1f;
    cascade_pid_mut(PID_VY)->error = -0.5f;
    pos_gains_hold_small();
    EXPECT_FLOAT_EQ(cascade_pid(PID_VX)->ki, 0.08f);
    EXPECT_FLOAT_EQ(cascade_pid(PID_VY)->ki, 0.0f);
    EXPECT_FLOAT_EQ(cascade_pid(PID_VX)->kp, 0.13f);
}

}  // namespace
