// The vehicle model against what its mixer geometry promises: it hovers on
// the mixer's thrust, turns the way a command asks, rests on the ground and
// reads gravity when held.
#include <gtest/gtest.h>

#include <cmath>

#include "physics.h"

namespace sim {
namespace {

class Flight : public ::testing::Test {
  protected:
    void SetUp() override {
        physics_init(&s, p);
        s.pos.z = -1.0;  // one metre up
        s.on_ground = false;
        hover = 0.5;
        for (int i = 0; i < 20; i++)  // the pack sags under the hover load
            hover = physics_hover_output(p, s.batt_open - p.batt_internal * hover);
        for (double &m : s.motor) m = hover;
    }

    // Mixer outputs for the command; with `trim`, the two other axes' commands
    // are solved so that the geometry gives torque on the commanded axis only
    // (the frame's rear arms are narrower, so yaw alone would also roll it).
    void mix(double roll, double pitch, double yaw, bool trim, double out[kMotors]) {
        double c[3] = {roll, pitch, yaw};
        int axis = std::fabs(yaw) > 0 ? 2 : std::fabs(pitch) > 0 ? 1 : 0;
        for (int it = 0; trim && it < 20; it++) {
            for (int k = 0; k < 3; k++) {
                if (k == axis) continue;
                double o[kMotors];
                physics_mix(c[0], c[1], c[2], hover, o);
                const double t0 = component(physics_motor_torque(p, s, o), k);
                double d[3] = {c[0], c[1], c[2]};
                d[k] += 1e-4;
                physics_mix(d[0], d[1], d[2], hover, o);
                const double slope = (component(physics_motor_torque(p, s, o), k) - t0) / 1e-4;
                c[k] -= t0 / slope;
            }
        }
        physics_mix(c[0], c[1], c[2], hover, out);
    }

    static double component(const Vec3 &v, int k) { return k == 0 ? v.x : k == 1 ? v.y : v.z; }

    void fly(double roll, double pitch, double yaw, double seconds, bool trim = false) {
        double out[kMotors];
        mix(roll, pitch, yaw, trim, out);
        for (int i = 0; i < static_cast<int>(seconds * 1000); i++)
            physics_step(&s, p, env, out, 0.001);
    }

    void euler(double *r, double *pi, double *y) const { quat_to_euler_deg(s.q, r, pi, y); }

    PhysicsParams p;
    PhysicsState s;
    Environment env;
    double hover = 0;
};

TEST_F(Flight, HoverOutputIsHalfAtTheReferenceVoltage) {
    EXPECT_NEAR(physics_hover_output(p, p.volt_ref), 0.5, 1e-12);
    EXPECT_GT(hover, 0.45);
    EXPECT_LT(hover, 0.55);
}

TEST_F(Flight, HoversOnTheMixersThrust) {
    fly(0, 0, 0, 3.0);
    double r, pi, y;
    euler(&r, &pi, &y);
    EXPECT_NEAR(-s.pos.z, 1.0, 0.01);
    EXPECT_NEAR(r, 0, 0.01);
    EXPECT_NEAR(pi, 0, 0.01);
    EXPECT_NEAR(y, 0, 0.01);
    EXPECT_NEAR(s.specific_force.z, -kGravity, 0.01);
    EXPECT_FALSE(s.on_ground);
}

struct TurnCase {
    const char *name;
    double roll, pitch, yaw;  // command
    int axis;                 // 0 roll, 1 pitch, 2 yaw
    double sign;
};

class Turns : public Flight, public ::testing::WithParamInterface<TurnCase> {};

TEST_P(Turns, CommandTurnsTheVehicleOnItsAxisOnly) {
    const TurnCase &c = GetParam();
    fly(c.roll, c.pitch, c.yaw, 0.3, true);
    const double rates[3] = {s.omega.x, s.omega.y, s.omega.z};
    double angles[3];
    euler(&angles[0], &angles[1], &angles[2]);
    EXPECT_GT(c.sign * rates[c.axis], 0.2) << "rate on the commanded axis";
    EXPECT_GT(c.sign * angles[c.axis], 1.0) << "angle on the commanded axis";
    for (int k = 0; k < 3; k++) {
        if (k == c.axis) continue;
        EXPECT_LT(std::fabs(rates[k]), 0.02 * std::fabs(rates[c.axis])) << "axis " << k;
    }
}

// Positive roll is right side down, positive pitch nose up, positive yaw
// clockwise seen from above (the turning directions of the frame table).
INSTANTIATE_TEST_SUITE_P(Mixer, Turns,
                         ::testing::Values(TurnCase{"RollRight", 0.05, 0, 0, 0, 1},
                                           TurnCase{"RollLeft", -0.05, 0, 0, 0, -1},
                                           TurnCase{"NoseUp", 0, 0.05, 0, 1, 1},
                                           TurnCase{"NoseDown", 0, -0.05, 0, 1, -1},
                                           TurnCase{"YawClockwise", 0, 0, 0.1, 2, 1},
                                           TurnCase{"YawCounterClockwise", 0, 0, -0.1, 2, -1}),
                         [](const ::testing::TestParamInfo<TurnCase> &i) {
                             return std::string(i.param.name);
                         });

TEST_F(Flight, YawAloneAlsoRollsThisFrame) {
    // Without trimming, the narrower rear arms turn a yaw command into some
    // roll too: the cascade in pilot corrects it, the model must show it.
    fly(0, 0, 0.1, 0.1);
    EXPECT_GT(s.omega.z, 0);
    EXPECT_LT(s.omega.x, 0);
}

TEST_F(Flight, RollRightTiltsTheThrustToTheRight) {
    fly(0.03, 0, 0, 0.25);
    fly(0, 0, 0, 0.5);
    EXPECT_GT(s.vel.y, 0.05);  // east, the vehicle's right at yaw 0
}

TEST_F(Flight, FallsAndRestsOnTheGroundWithoutSinking) {
    double off[kMotors] = {0, 0, 0, 0};
    double lowest = 0;
    for (int i = 0; i < 3000; i++) {
        physics_step(&s, p, env, off, 0.001);
        lowest = std::max(lowest, s.pos.z);
    }
    EXPECT_EQ(lowest, 0.0);
    EXPECT_TRUE(s.on_ground);
    EXPECT_EQ(s.vel.z, 0.0);
    EXPECT_NEAR(s.specific_force.z, -kGravity, 1e-9);
    EXPECT_NEAR(s.specific_force.x, 0, 1e-9);
}

TEST_F(Flight, GroundFrictionStopsASlide) {
    s.pos.z = 0;
    s.vel = {1.0, 0, 0};
    double idle[kMotors] = {0.05, 0.05, 0.05, 0.05};
    for (int i = 0; i < 1000; i++) physics_step(&s, p, env, idle, 0.001);
    EXPECT_TRUE(s.on_ground);
    EXPECT_EQ(s.vel.x, 0.0);
    EXPECT_GT(s.pos.x, 0.0);
    EXPECT_LT(s.pos.x, 0.2);
}

TEST_F(Flight, FullThrustLiftsOff) {
    s.pos.z = 0;
    double full[kMotors] = {0.8, 0.8, 0.8, 0.8};
    for (int i = 0; i < 1000; i++) physics_step(&s, p, env, full, 0.001);
    EXPECT_GT(-s.pos.z, 0.5);
    EXPECT_FALSE(s.on_ground);
}

TEST_F(Flight, WindPushesTheVehicleDownwind) {
    env.wind = {0, 3.0, 0};
    fly(0, 0, 0, 1.0);
    EXPECT_GT(s.vel.y, 0.3);
}

TEST_F(Flight, HeldByHandReadsGravityAtTheHeldAttitude) {
    physics_hold(&s, 20, 0, 0);
    fly(0, 0, 0, 1.0);
    double r, pi, y;
    euler(&r, &pi, &y);
    EXPECT_NEAR(r, 20, 1e-6);
    EXPECT_NEAR(-s.pos.z, 1.0, 1e-9);
    const double g = kGravity, a = 20 * M_PI / 180;
    EXPECT_NEAR(s.specific_force.x, 0, 1e-9);
    EXPECT_NEAR(s.specific_force.y, -g * std::sin(a), 1e-6);
    EXPECT_NEAR(s.specific_force.z, -g * std::cos(a), 1e-6);
    EXPECT_NEAR(s.omega.x, 0, 1e-9);  // settled: no more turning

    // While the hand turns it, the body rates are the hand's slew.
    physics_hold(&s, 20, -15, 0);
    fly(0, 0, 0, 0.1);
    EXPECT_NEAR(s.omega.y, -p.hold_rate_dps * M_PI / 180 * std::cos(a), 0.01);
    physics_release(&s);
    EXPECT_FALSE(s.held);
}

TEST_F(Flight, CarriedInAStraightLineKeepingTheAttitude) {
    physics_hold(&s, 0, 0, 90);
    fly(0, 0, 0, 2.0);
    const struct {
        double north, east, up, speed;
    } legs[] = {{0, 0, 2, 0.5}, {3, 0, 0, 0.3}, {-1, 2, -1, 1.0}, {0, 0, -10, 0.5}};
    for (const auto &l : legs) {
        const Vec3 from = s.pos;
        physics_carry(&s, l.north, l.east, l.up, l.speed);
        double top = 0, integral_fz = 0;
        int steps = 0;
        while (s.carrying && steps < 60000) {
            fly(0, 0, 0, 0.001);
            const double v = std::sqrt(s.vel.x * s.vel.x + s.vel.y * s.vel.y + s.vel.z * s.vel.z);
            top = std::max(top, v);
            integral_fz += (s.specific_force.z + kGravity) * 0.001;
            // Always on the straight line between start and target.
            const Vec3 d = {s.pos.x - from.x, s.pos.y - from.y, s.pos.z - from.z};
            const Vec3 c = {d.y * l.up * -1 - d.z * l.east, d.z * l.north - d.x * l.up * -1,
                            d.x * l.east - d.y * l.north};
            ASSERT_NEAR(std::sqrt(c.x * c.x + c.y * c.y + c.z * c.z), 0, 1e-6);
            steps++;
        }
        const double up = std::max(l.up, from.z);  // never below the ground
        EXPECT_NEAR(s.pos.x, from.x + l.north, 1e-9);
        EXPECT_NEAR(s.pos.y, from.y + l.east, 1e-9);
        EXPECT_NEAR(-s.pos.z, -from.z + up, 1e-9);
        EXPECT_NEAR(top, l.speed, 1e-3);
        const double travelled = std::sqrt(l.north * l.north + l.east * l.east + up * up);
        EXPECT_NEAR(steps * 0.001, travelled / l.speed + l.speed / kCarryAccel, 0.05);
        EXPECT_NEAR(integral_fz, 0, 1e-6);  // accelerations of start and stop cancel
        double r, pi, y;
        euler(&r, &pi, &y);
        EXPECT_NEAR(y, 90, 1e-6);
        EXPECT_NEAR(r, 0, 1e-6);
        EXPECT_EQ(s.vel.x, 0);
    }
    EXPECT_TRUE(s.on_ground);
    fly(0, 0, 0, 0.01);
    EXPECT_NEAR(s.specific_force.z, -kGravity, 1e-9);
}

}  // namespace
}  // namespace sim
