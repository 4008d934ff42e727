/*
 * Checks the sensing math helpers against fixed numbers and pins what they do at the edges of
 * their input range. Each test builds its own inputs and filter state, so the tests can run in any
 * order. Exact comparison is used where a result must not change by a bit, and a tolerance where
 * the helper approximates or rounding builds up. Several cases fix how NaN, infinity, an empty
 * window or an index past the table is handled, which callers may depend on.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "sensing/mathlib.h"

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float Inf = std::numeric_limits<float>::infinity();

// wrap_180 keeps both 180 and -180 as they are, while wrap_360 stays below 360. For example 1000 -
// 3 * 360 = -80, and adding 360 gives 280.
TEST(Wrap, TableOfAngles) {
    struct {
        float in, w180, w360;
    } cases[] = {
        {0, 0, 0},        {180, 180, 180},  {-180, -180, 180},       {540, 180, 180},
        {541, -179, 181}, {1000, -80, 280}, {-1000, 80, 80},         {-360, 0, 0},
        {719, -1, 359},   {720, 0, 0},      {359.5f, -0.5f, 359.5f}, {-0.5f, -0.5f, 359.5f},
    };
    for (const auto &c : cases) {
        EXPECT_FLOAT_EQ(wrap_180(c.in), c.w180) << c.in;
        EXPECT_FLOAT_EQ(wrap_360(c.in), c.w360) << c.in;
    }
}

TEST(Constrain, NanGivesTheMiddle) {
    // NaN fails every ordered comparison, so a plain clamp could let it through; here it must
    // become (-1 + 3) / 2 = 1.
    EXPECT_EQ(constrain_f(NaN, -1, 3), 1.0f);
    EXPECT_EQ(constrain_f(-5, -1, 3), -1.0f);
    EXPECT_EQ(constrain_f(7, -1, 3), 3.0f);
    EXPECT_EQ(constrain_f(0.25f, -1, 3), 0.25f);
    EXPECT_EQ(constrain_f(-Inf, 0, 1), 0.0f);
    EXPECT_EQ(constrain_f(Inf, 0, 1), 1.0f);
}

TEST(InvSqrt, CloseToTheTrueValue) {
    for (float x : {1e-4f, 0.25f, 1.0f, 2.0f, 96.17f, 1e6f}) {
        const float ref = 1.0f / std::sqrt(x);
        EXPECT_NEAR(inv_sqrt(x), ref, ref * 2e-3f) << x;
    }
    // The true value 0.5 lies outside this tolerance, so an exact square root would fail here too.
    EXPECT_NEAR(inv_sqrt(4.0f), 0.49915f, 1e-4f);  // one Newton step, not exact
}

TEST(Lpf2p, SameCutoffKeepsTheDelayLineAndANewOneClearsIt) {
    lpf2p_t f = {};
    lpf2p_set_cutoff(&f, 500, 15);
    for (int i = 0; i < 10; i++) lpf2p_apply(&f, 1.0f);
    const float d1 = f.d1, d2 = f.d2;
    // Guards the comparisons below, which would prove nothing if the delay line were still zero.
    ASSERT_NE(d1, 0.0f);
    lpf2p_set_cutoff(&f, 500, 15);
    EXPECT_EQ(f.d1, d1);
    EXPECT_EQ(f.d2, d2);
    lpf2p_set_cutoff(&f, 500, 20);
    EXPECT_EQ(f.d1, 0.0f);
    EXPECT_EQ(f.d2, 0.0f);
}

TEST(Lpf2p, NonPositiveCutoffPassesThrough) {
    lpf2p_t f = {};
    lpf2p_set_cutoff(&f, 500, 15);
    // A working cutoff was set first, so this call has to replace real coefficients and not just
    // leave a zeroed filter alone.
    lpf2p_set_cutoff(&f, 500, 0);
    EXPECT_EQ(lpf2p_apply(&f, 3.5f), 3.5f);
    lpf2p_set_cutoff(&f, 500, -1);
    EXPECT_EQ(lpf2p_apply(&f, -2.0f), -2.0f);
}

TEST(Lpf2p, InfiniteInputIsReturnedAndCarried) {
    lpf2p_t f = {};
    lpf2p_set_cutoff(&f, 500, 15);
    lpf2p_apply(&f, 1.0f);
    EXPECT_EQ(lpf2p_apply(&f, Inf), Inf);
    EXPECT_EQ(f.d1, Inf);
    // Once it has left the delay line the filter is finite again.
    float y = 0;
    // The delay line holds two values, so the infinity needs two calls to move out; only the third
    // result is kept.
    for (int i = 0; i < 3; i++) y = lpf2p_apply(&f, 1.0f);
    EXPECT_TRUE(std::isfinite(y));
}

TEST(WindowVariance, PopulationVariance) {
    const float ring[5] = {1, 2, 3, 4, 5};
    // The squared deviations 4, 1, 0, 1, 4 sum to 10, divided by 5 and not by 4.
    EXPECT_FLOAT_EQ(window_variance(ring, 5), 2.0f);
    const float flat[4] = {7, 7, 7, 7};
    EXPECT_EQ(window_variance(flat, 4), 0.0f);
    EXPECT_EQ(window_variance(ring, 0), 0.0f);
}

TEST(SensorRotate, EveryTableRow) {
    // Three different magnitudes make any swapped axis or wrong sign visible. Row 26, the 45
    // degree turn, gives -2.121, -0.707 and 3.
    const float x = 1, y = 2, z = 3;
    const vec3_t expect[27] = {
        {x, y, z},   {-y, x, z},   {-x, -y, z},
        {y, -x, z},  {x, -y, -z},  {y, x, -z},
        {-x, y, -z}, {-y, -x, -z}, {x, -z, y},
        {z, x, y},   {x, z, -y},   {-z, x, -y},
        {z, y, -x},  {-z, y, x},   {-y, -x, -z},
        {y, x, -z},  {y, -z, -x},  {-z, -y, -x},
        {-y, z, -x}, {-x, -z, -y}, {-x, z, y},
        {-y, -z, x}, {z, -y, x},   {y, z, x},
        {z, -x, -y}, {-z, -x, y},  {-0.707f * (x + y), 0.707f * (x - y), z},
    };
    for (unsigned i = 0; i < 27; i++) {
        vec3_t v = {x, y, z};
        sensor_rotate(&v, i);
        EXPECT_EQ(v.x, expect[i].x) << i;
        EXPECT_EQ(v.y, expect[i].y) << i;
        EXPECT_EQ(v.z, expect[i].z) << i;
    }
    vec3_t v = {x, y, z};
    sensor_rotate(&v, 27);
    EXPECT_EQ(v.x, x);
    EXPECT_EQ(v.z, z);
}

TEST(Euler, RoundTripInsidePitchRange) {
    // The grid stays clear of pitch 90, where roll and yaw cannot be separated, and of 180, where
    // the same angle may come back with the other sign.
    for (float r = -170; r <= 170; r += 34)
        for (float p = -85; p <= 85; p += 17)
            for (float y = -175; y <= 175; y += 35) {
                euler_t e = {r, p, y}, back;
                quat_t q;
                euler_to_quat(&e, &q);
                quat_to_euler(&q, &back);
                EXPECT_NEAR(back.roll, r, 0.02f);
                EXPECT_NEAR(back.pitch, p, 0.02f);
                EXPECT_NEAR(back.yaw, y, 0.02f);
            }
}

TEST(Euler, PitchArgumentAboveOneGivesNan) {
    // 2(w*y - z*x) = 1.0000001: asin is not clamped.
    const quat_t q = {0.70710683f, 0.0f, 0.70710683f, 0.0f};
    euler_t e;
    quat_to_euler(&q, &e);
    EXPECT_TRUE(std::isnan(e.pitch));
}

TEST(Angles, DegreeConversionInDouble) {
    EXPECT_EQ(deg_to_rad(180.0f), static_cast<float>(180.0 * 0.017453292519943295));
    EXPECT_EQ(rad_to_deg(1.0f), static_cast<float>(57.29577951308232));
}

}  // namespace
