// The attitude estimator on IMU samples from a fixture device file.
#include <cmath>

#include "core/board.h"
#include "sensing/att.h"
#include "sensing/imu.h"
#include "sensing/links.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

// The stubs below hand these globals to the estimator through the links, so a test changes arming,
// speed or magnetometer between two calls of run().
int g_armed = 0;
float g_speed = 0.0f;
int test_armed() {
    return g_armed;
}
void test_speed(float *fwd, float *right) {
    *fwd = g_speed;
    *right = 0.0f;
}
int no_spawn(const char *const *) {
    return 0;
}
MagStatus g_mag_status = MAG_STATUS_STALE;
vec3_t g_mag = {0, 0, 0};
MagStatus test_mag_status() {
    return g_mag_status;
}
int test_mag_sample(vec3_t *m) {
    *m = g_mag;
    // A vector counts as a sample only while the status is healthy; otherwise g_mag is still
    // copied out but reported as not usable.
    return g_mag_status == MAG_STATUS_HEALTHY ? 1 : 0;
}
// Body-frame field of a level vehicle heading `yaw` degrees (field north and down).
vec3_t field_at(float yaw) {
    // The horizontal part turns against the heading: at 30 degrees the vector is (0.346, -0.2,
    // 0.3), and the down part does not depend on yaw.
    const float r = deg_to_rad(yaw);
    return {0.4f * std::cos(r), -0.4f * std::sin(r), 0.3f};
}

// 500 cycles make one second; the cycle counts in the tests are chosen around that.
constexpr float DT = 0.002f;

// Specific force of a vehicle at rest with the given roll and pitch.
vec3_t at_rest(float roll_deg, float pitch_deg) {
    // Gravity seen from the tilted body, with the sign of a level reading of -GRAVITY on z. A roll
    // of 30 degrees gives y = -4.90 and z = -8.49.
    const double r = roll_deg * DEG_TO_RAD, p = pitch_deg * DEG_TO_RAD;
    return {static_cast<float>(GRAVITY * std::sin(p)),
            static_cast<float>(-GRAVITY * std::sin(r) * std::cos(p)),
            static_cast<float>(-GRAVITY * std::cos(r) * std::cos(p))};
}

// Runs the IMU module and the estimator together on a device file. The globals outlive a test, so
// SetUp puts them back before the links are installed; TearDown removes the links, parameters and
// spawn hook again.
class Attitude : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        board_set_spawn_hook(no_spawn);
        g_armed = 0;
        g_speed = 0.0f;
        g_mag_status = MAG_STATUS_STALE;
        const sensing_links_t links = {test_armed, test_speed, test_mag_status, test_mag_sample,
                                       nullptr,    nullptr,    nullptr,         nullptr};
        sensing_set_links(&links);
        write("/dev/icm_imu", {});
        param_reset_all();
        param_calib_init();
        imu_register();
        att_register();
        param_calib_load();
        probe();
        imu_init();
        att_init();
    }
    void TearDown() override {
        sensing_set_links(nullptr);
        param_reset_all();
        board_set_spawn_hook(nullptr);
        Board::TearDown();
    }
    // Feeds one constant motion for the given number of cycles. State carries over between calls,
    // so a test builds its history from several runs.
    void run(int cycles, vec3_t acc, vec3_t gyro = {0, 0, 0}) {
        std::ofstream f(host("/dev/icm_imu"), std::ios::binary | std::ios::app);
        // Undoes the mounting before writing: ROTATION_IMU is 6, which maps (x, y, z) to (-x, y,
        // -z) and is its own inverse.
        const vec3_t d = {-acc.x, acc.y, -acc.z}, g = {-gyro.x, gyro.y, -gyro.z};
        const Bytes r = imu_record_si(d.x, d.y, d.z, g.x, g.y, g.z, 40.0f);
        for (int i = 0; i < cycles; i++) f.write(reinterpret_cast<const char *>(r.data()), 16);
        // Closing flushes the buffered records, so they are in the file before the first update.
        f.close();
        for (int i = 0; i < cycles; i++) {
            // The IMU goes first so that the estimator works on this cycle's data.
            imu_update(DT);
            att_update(DT);
        }
    }
    att_record_t rec() {
        att_record_t r;
        att_get_record(&r);
        return r;
    }
};

TEST_F(Attitude, InitialisesFromOneSecondOfSamples) {
    // 490 cycles are 0.98 s, just short of the start; the next 20 bring the total to 1.02 s.
    run(490, at_rest(12, -7));
    EXPECT_EQ(rec().valid, 0);
    run(20, at_rest(12, -7));
    const att_record_t r = rec();
    ASSERT_EQ(r.valid, 1);
    EXPECT_NEAR(r.roll, 12.0f, 0.2f);
    EXPECT_NEAR(r.pitch, -7.0f, 0.2f);
    EXPECT_NEAR(r.yaw, 0.0f, 0.01f);
    // Compared exactly: the matrix has to match the published pitch to the last bit, in the form
    // euler_to_dcm gives it.
    EXPECT_EQ(r.R.m[2][0], -std::sin(deg_to_rad(r.pitch)));
}

TEST_F(Attitude, ConvergesToATiltedStillStream) {
    struct {
        float roll, pitch;
    } cases[] = {{20, -10}, {-35, 25}, {5, 60}};
    run(600, at_rest(0, 0));  // initialised level
    ASSERT_EQ(rec().valid, 1);
    for (const auto &c : cases) {
        // Each case starts from the attitude the previous one ended in, so the filter has to move
        // the whole difference within these 5 s.
        run(2500, at_rest(c.roll, c.pitch));  // 5 s
        const att_record_t r = rec();
        EXPECT_NEAR(r.roll, c.roll, 1.0f);
        EXPECT_NEAR(r.pitch, c.pitch, 1.0f);
        const quat_t q = att_get_quat();
        // The margin allows for inv_sqrt: after its one step the length can be off by nearly 0.2%,
        // which is nearly 0.4% in the square.
        EXPECT_NEAR(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z, 1.0f, 5e-3f);
        EXPECT_EQ(r.acc.z, imu_acc_filt().z);
    }
}

TEST_F(Attitude, DisarmResetsAndKeepsTheYawReference) {
    run(600, at_rest(0, 0));
    g_armed = 1;
    run(100, at_rest(0, 0), {0, 0, 0.5f});  // turning while armed
    att_set_yaw(30, 0);
    EXPECT_EQ(rec().yaw, 30.0f);
    const float offset = rec().yaw_offset;
    // 0.5 rad/s for 100 cycles is 0.1 rad or 5.7 degrees; the factor 0.9 puts the bound at about
    // 5.1.
    EXPECT_GT(rec().yaw_gyro, 0.5f * 0.2f * 57.0f * 0.9f);

    g_armed = 0;
    run(1, at_rest(0, 0));
    EXPECT_EQ(rec().valid, 0);
    EXPECT_EQ(att_initialised(), 0);
    // With the cycle above this makes 496 since disarming, still under a second; the following 10
    // cross it.
    run(495, at_rest(0, 0));
    EXPECT_EQ(rec().valid, 0);
    run(10, at_rest(0, 0));
    const att_record_t r = rec();
    ASSERT_EQ(r.valid, 1);
    EXPECT_EQ(r.yaw_offset, offset);
    // The raw yaw starts again at 0 while the offset is kept. Setting 30 at a raw yaw near 5.7
    // gives an offset near -24.3, so about 24.3 is published here.
    EXPECT_NEAR(r.yaw, wrap_180(0.0f - offset), 0.01f);  // the previous reference frame
    EXPECT_NEAR(r.yaw_gyro, 0.0f, 0.01f);
}

TEST_F(Attitude, GainScheduleFollowsArmingSpeedAndFlip) {
    run(600, at_rest(0, 0));
    att_gain_state_t g = att_get_gain_state();
    EXPECT_EQ(g.mode, ATT_GAIN_DISARMED);
    EXPECT_EQ(g.kp_acc, 3.0f);
    EXPECT_EQ(g.settle, 0.5f);

    g_armed = 1;
    run(1, at_rest(0, 0));
    g = att_get_gain_state();
    EXPECT_EQ(g.mode, ATT_GAIN_SETTLED);  // settled while disarmed: the flight set at once
    EXPECT_EQ(g.kp_acc, 0.15f);

    // 0.41 and 0.39 lie on either side of the speed limit. Going over it switches the gains in one
    // cycle.
    g_speed = 0.41f;
    run(1, at_rest(0, 0));
    EXPECT_EQ(att_get_gain_state().mode, ATT_GAIN_MOVING);
    EXPECT_EQ(att_get_gain_state().kp_acc, 0.02f);
    g_speed = 0.39f;
    // The way back is delayed by the 0.5 s settle time: 240 cycles are 0.48 s, and 20 more reach
    // 0.52 s.
    run(240, at_rest(0, 0));
    EXPECT_EQ(att_get_gain_state().mode, ATT_GAIN_MOVING);
    run(20, at_rest(0, 0));
    EXPECT_EQ(att_get_gain_state().mode, ATT_GAIN_SETTLED);

    const att_integrals_t before = att_get_integrals();
    att_set_flip(1);
    // The accelerometer claims 30 degrees of roll while the gyro turns at 1 rad/s, so any pull
    // from gravity would show in the roll or in its integrals.
    run(50, at_rest(30, 0), {1.0f, 0, 0});
    g = att_get_gain_state();
    EXPECT_EQ(g.mode, ATT_GAIN_FLIP);
    EXPECT_EQ(g.kp_acc, 0.0f);
    const att_integrals_t during = att_get_integrals();
    EXPECT_EQ(during.gravity.x, before.gravity.x);
    EXPECT_EQ(during.gravity.y, before.gravity.y);
    // Gyro only: 1 rad/s for 0.1 s is 5.7 degrees of roll.
    EXPECT_NEAR(rec().roll, 5.73f, 0.3f);
    att_set_flip(0);
}

TEST_F(Attitude, SetYawWithoutMagnetometer) {
    run(600, at_rest(3, 4));
    att_set_yaw(0, 0);
    EXPECT_EQ(rec().yaw, 0.0f);
    // The yaw is set as an absolute value: -120 replaces the earlier 0, and the cycles that follow
    // must hold it.
    att_set_yaw(-120, 0);
    EXPECT_NEAR(rec().yaw, -120.0f, 1e-3f);
    run(10, at_rest(3, 4));
    EXPECT_NEAR(rec().yaw, -120.0f, 0.05f);
}

TEST_F(Attitude, MagnetometerHeadingAndFreshStartWhenItBecomesUsable) {
    run(600, at_rest(0, 0));
    ASSERT_EQ(rec().valid, 1);
    EXPECT_NEAR(rec().yaw, 0.0f, 0.01f);

    // A magnetometer that becomes usable while disarmed starts the filter again
    // with the heading it measures.
    g_mag_status = MAG_STATUS_HEALTHY;
    g_mag = field_at(30.0f);
    // One cycle is enough to drop the running solution; the 510 after it cover the new second of
    // samples.
    run(1, at_rest(0, 0));
    EXPECT_EQ(rec().valid, 0);
    run(510, at_rest(0, 0));
    ASSERT_EQ(rec().valid, 1);
    EXPECT_NEAR(rec().yaw_raw, 30.0f, 0.1f);
    run(500, at_rest(0, 0));
    EXPECT_NEAR(rec().mag_yaw, 30.0f, 0.5f);  // filtered heading

    // Heading reference from the magnetometer: published yaw 0, and the
    // yaw then follows the field (yaw axis only) while the gyro is still.
    att_set_yaw(0, 1);
    EXPECT_NEAR(rec().yaw, 0.0f, 1e-3f);
    // The reference was set at a field heading of 30, so a field at 50 reads 20 in the published
    // frame. The gyro reports no turn, so only the magnetometer can move the yaw.
    g_mag = field_at(50.0f);
    run(2500, at_rest(0, 0));
    EXPECT_NEAR(rec().mag_yaw, 20.0f, 0.5f);
    EXPECT_NEAR(rec().yaw, 20.0f, 2.0f);
    EXPECT_NEAR(rec().roll, 0.0f, 0.1f);
    EXPECT_NEAR(rec().pitch, 0.0f, 0.1f);
}

TEST_F(Attitude, StaleImuStopsTheUpdate) {
    run(600, at_rest(0, 0));
    const att_record_t before = rec();
    // Steps the modules directly, as run() would append fresh records. After 0.6 s without data
    // the last solution stays valid and frozen, hence the exact comparisons.
    for (int i = 0; i < 300; i++) {
        imu_update(DT);
        att_update(DT);
    }
    const att_record_t after = rec();
    EXPECT_EQ(imu_data_stale(), 1);
    EXPECT_EQ(after.valid, 1);
    EXPECT_EQ(after.roll, before.roll);
    EXPECT_EQ(after.yaw_gyro, before.yaw_gyro);
}

}  // namespace
