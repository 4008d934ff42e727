// The optical-flow module on its input record.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "sensing/flow.h"

namespace {

constexpr float DT = 0.002f;

class Flow : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(0);
        flow_init();
        std::memset(&in, 0, sizeof in);
        in.dt = DT;
        for (int i = 0; i < 3; i++) in.att.R.m[i][i] = 1.0f;
        in.att.valid = 1;
        in.height = 1.0f;
        in.quality = 1.0f;
    }
    void step(bool sample) {
        in.has_sample = sample ? 1 : 0;
        flow_step(&in);
    }
    // A flow pair as sent that reads (fwd, right) rad/s after the mounting rotation.
    void send_rates(float fwd, float right) {
        in.vel[0] = right;
        in.vel[1] = -fwd;
    }
    flow_input_t in;
};

TEST_F(Flow, StaleUntilTheFirstSampleAndFiveSecondsAfterTheLast) {
    EXPECT_TRUE(flow_stale());
    for (int i = 0; i < 3000; i++) step(false);
    EXPECT_TRUE(flow_stale());
    step(true);
    EXPECT_FALSE(flow_stale());
    EXPECT_TRUE(flow_new_sample());
    int n = 0;
    while (!flow_stale() && n < 5000) {
        step(false);
        n++;
    }
    EXPECT_NEAR(n, 2500, 1);  // 5 s
    EXPECT_FALSE(flow_new_sample());
}

TEST_F(Flow, MountingRotationScaleAndHeightClamp) {
    struct Case {
        float height, used;
    } cases[] = {{1.0f, 1.0f}, {0.1f, 0.4f}, {0.4f, 0.4f}, {2.0f, 2.0f},
                 {3.5f, 2.0f}, {NAN, 1.2f},  {-1.0f, 0.4f}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.height);
        in.height = c.height;
        in.vel[0] = 30.0f;
        in.vel[1] = 100.0f;
        step(true);
        float sx, sy, bx, by;
        flow_scaled(&sx, &sy);
        flow_body_velocity(&bx, &by);
        EXPECT_FLOAT_EQ(sx, -0.15f);  // (x, y) -> (-y, x), times 0.0015
        EXPECT_FLOAT_EQ(sy, 0.045f);
        EXPECT_FLOAT_EQ(flow_height_used(), c.used);
        EXPECT_FLOAT_EQ(bx, -0.15f * c.used);
        EXPECT_FLOAT_EQ(by, 0.045f * c.used);
    }
}

TEST_F(Flow, HeadingTurnsBodyIntoEarthVelocity) {
    struct Case {
        float yaw, north, east;  // body forward 0.3 m/s
    } cases[] = {
        {0.0f, 0.3f, 0.0f}, {90.0f, 0.0f, 0.3f}, {-90.0f, 0.0f, -0.3f}, {180.0f, -0.3f, 0.0f}};
    for (const Case &c : cases) {
        in.yaw = c.yaw;
        send_rates(0.3f, 0.0f);
        in.vel[0] /= 0.0015f;
        in.vel[1] /= 0.0015f;
        step(true);
        float vx, vy;
        flow_velocity(&vx, &vy);
        EXPECT_NEAR(vx, c.north, 1e-5f) << c.yaw;
        EXPECT_NEAR(vy, c.east, 1e-5f) << c.yaw;
    }
}

TEST_F(Flow, PositionIntegratesEveryCycleBetweenSamples) {
    send_rates(0.2f / 0.0015f, -0.1f / 0.0015f);  // 0.2 m/s north, 0.1 m/s west at 1 m
    step(true);                                   // the first sample: no interval yet
    float x, y;
    flow_position(&x, &y);
    EXPECT_EQ(x, 0.0f);
    for (int s = 0; s < 50; s++) {  // 25 Hz for 2 s
        for (int i = 0; i < 19; i++) step(false);
        step(true);
    }
    flow_position(&x, &y);
    EXPECT_NEAR(x, 0.4f, 1e-4f);
    EXPECT_NEAR(y, -0.2f, 1e-4f);
    flow_rotate_position(90.0f);
    float rx, ry;
    flow_position(&rx, &ry);
    EXPECT_NEAR(rx, x * 0.0f + y, 1e-5f);
    EXPECT_NEAR(ry, -x, 1e-5f);
}

TEST_F(Flow, RotationCompensationUsesTheRatesOfFourteenCyclesBefore) {
    // Every cycle a different body rate; the filtered values are what the
    // ring keeps, so compare against the same filter run here.
    lpf2p_t fx, fy;
    lpf2p_set_cutoff(&fx, 500.0f, 15.0f);
    lpf2p_set_cutoff(&fy, 500.0f, 15.0f);
    float ring_x[40], ring_y[40];
    for (int i = 0; i < 40; i++) {
        in.att.rate = {0.01f * i, -0.02f * i, 0.0f};
        ring_x[i] = lpf2p_apply(&fx, in.att.rate.x);
        ring_y[i] = lpf2p_apply(&fy, in.att.rate.y);
        step(true);
        float gx, gy;
        flow_delayed_rates(&gx, &gy);
        const int k = i + 1 > 15 ? i + 1 - 15 : 0;  // first 15 cycles: entry 0
        EXPECT_FLOAT_EQ(gx, ring_x[k]) << i;
        EXPECT_FLOAT_EQ(gy, ring_y[k]) << i;
        float bx, by;
        flow_body_velocity(&bx, &by);
        EXPECT_FLOAT_EQ(bx, -ring_y[k]);  // no flow: only the compensation
        EXPECT_FLOAT_EQ(by, ring_x[k]);
    }
    // Without attitude a sample still gives a velocity; the ring stays.
    float gx0, gy0;
    flow_delayed_rates(&gx0, &gy0);
    in.att.valid = 0;
    in.att.rate = {5.0f, 5.0f, 0.0f};
    send_rates(0.1f / 0.0015f, 0.0f);
    step(true);
    float gx, gy, vx, vy;
    flow_delayed_rates(&gx, &gy);
    flow_velocity(&vx, &vy);
    EXPECT_EQ(gx, gx0);
    EXPECT_EQ(gy, gy0);
    EXPECT_NEAR(vx, 0.1f - gy0, 1e-5f);
}

TEST_F(Flow, PublishedQualityIsTheSmallerOfRawAndFiltered) {
    in.quality = 1.0f;
    step(true);
    EXPECT_LT(flow_quality(), 1.0f);  // the filter starts from 0
    EXPECT_EQ(flow_raw_quality(), 1.0f);
    for (int i = 0; i < 500; i++) step(true);
    EXPECT_NEAR(flow_quality(), 1.0f, 1e-3f);
    in.quality = 0.2f;
    in.version = 7;
    step(true);
    EXPECT_FLOAT_EQ(flow_quality(), 0.2f);
    EXPECT_EQ(flow_version(), 7);
}

}  // namespace
