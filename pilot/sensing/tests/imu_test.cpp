// The IMU module fed from a fixture device file: processing, heater,
// bias readiness, status and both accelerometer calibrations.
#include <cmath>
#include <random>

#include "core/board.h"
#include "sensing/hal_stm8s.h"
#include "sensing/imu.h"
#include "sensing/links.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

// Set directly by the tests; the module sees it only through the `test_armed` callback.
int g_armed = 0;
int test_armed() {
    return g_armed;
}
int g_calibrated_calls = 0;
// Counts the module's reports of a finished calibration, so a test can require exactly one.
void test_calibrated() {
    g_calibrated_calls++;
}
// Takes the place of starting a process, so the tests launch no outside program.
int no_spawn(const char *const *) {
    return 0;
}

// One cycle is 2 ms, so the cycle counts below divide by 500 to give seconds.
constexpr float DT = 0.002f;

// Device frame of a body-frame vector: the mounting rotation (index 6,
// (-x, y, -z)) is its own inverse.
vec3_t to_device(vec3_t body) {
    return {-body.x, body.y, -body.z};
}

// Runs the IMU module on a device file that the tests fill in advance: `add` appends records and
// `run` steps the module, which finds no sample once the records are used up.
class Imu : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        board_set_spawn_hook(no_spawn);
        g_armed = 0;
        g_calibrated_calls = 0;
        // The order of the entries matters, as they are matched by position: the armed query is
        // first and the calibration report fifth.
        const sensing_links_t links = {test_armed,      nullptr, nullptr, nullptr,
                                       test_calibrated, nullptr, nullptr, nullptr};
        sensing_set_links(&links);
        // Both device files must exist before `start()` probes them. The second is the motor
        // board, through which the heater is driven.
        write("/dev/icm_imu", {});
        write("/dev/STM8s", {});
        start();
    }
    void TearDown() override {
        sensing_set_links(nullptr);
        param_reset_all();
        board_set_spawn_hook(nullptr);
        Board::TearDown();
    }
    // Registration, file load, device table and init, as at start.
    void start() {
        param_reset_all();
        param_calib_init();
        imu_register();
        param_calib_load();
        probe();
        imu_init();
    }
    // Appends `n` samples of a body-frame acceleration and rate.
    void add(int n, vec3_t acc, vec3_t gyro = {0, 0, 0}, float temp = 40.0f, float noise = 0.0f) {
        // Appending leaves the module's open descriptor and its read position alone. The stream is
        // flushed when it goes out of scope, so the records are complete before a following `run`.
        std::ofstream f(host("/dev/icm_imu"), std::ios::binary | std::ios::app);
        for (int i = 0; i < n; i++) {
            vec3_t a = {acc.x + noise * dist_(rng_), acc.y + noise * dist_(rng_),
                        acc.z + noise * dist_(rng_)};
            // Noise is added in the body frame before the rotation, and to the acceleration only.
            const vec3_t d = to_device(a), g = to_device(gyro);
            Bytes r = imu_record_si(d.x, d.y, d.z, g.x, g.y, g.z, temp);
            f.write(reinterpret_cast<const char *>(r.data()), 16);
        }
    }
    void run(int cycles) {
        for (int i = 0; i < cycles; i++) imu_update(DT);
    }
    // A fixed seed gives the same noise in each run, so the tolerances meet the same data every
    // time.
    std::mt19937 rng_{42};
    std::normal_distribution<float> dist_{0.0f, 1.0f};
};

// With the z axis pointing down, a level sensor at rest reads minus gravity.
const vec3_t LEVEL = {0, 0, -GRAVITY};

TEST_F(Imu, RotatesCalibratesAndFilters) {
    add(400, {1.0f, -2.0f, -9.0f}, {0.1f, -0.2f, 0.05f});
    run(400);
    EXPECT_EQ(imu_sample_ok(), 1);
    const vec3_t raw = imu_acc_raw(), cal = imu_acc_cal(), filt = imu_acc_filt(), g = imu_gyro();
    EXPECT_NEAR(raw.x, 1.0f, 2e-3f);
    EXPECT_NEAR(raw.y, -2.0f, 2e-3f);
    EXPECT_NEAR(raw.z, -9.0f, 2e-3f);
    EXPECT_EQ(cal.x, raw.x);            // default calibration
    EXPECT_NEAR(filt.z, cal.z, 1e-4f);  // settled
    // The published rate already has the estimated bias removed, so the expected value is lowered
    // by the same amount.
    EXPECT_NEAR(g.z, 0.05f - imu_gyro_bias().z, 1e-3f);
    EXPECT_NEAR(imu_temp(), 40.0f, 0.01f);
    EXPECT_EQ(imu_cutoff_xy(), 100.0f);
    EXPECT_EQ(imu_cutoff_z(), 60.0f);
}

TEST_F(Imu, HeaterFullOnFirstColdStepAndOffWithoutSamples) {
    add(1, LEVEL);
    run(1);                     // cold flag from start: one full-power step, then cleared
    EXPECT_EQ(stm8s_aux(), 0);  // bias not ready yet: controller output 0
    EXPECT_EQ(imu_status(), IMU_STATUS_BIAS_NOT_READY);

    // A cold sensor (tf < 0) is heated at full power...
    add(200, LEVEL, {0, 0, 0}, -20.0f);
    run(200);
    EXPECT_LT(imu_tf(), 0.0f);
    EXPECT_EQ(imu_sample_ok(), 0);  // nothing published while cold
    // 249 is full duty as the motor board receives it.
    EXPECT_EQ(stm8s_aux(), 249);
    // ...but not once samples stop coming.
    run(240);
    EXPECT_EQ(stm8s_aux(), 249);
    EXPECT_EQ(imu_status(), IMU_STATUS_BIAS_NOT_READY);
    // 240 cycles without a sample (0.48 s) were still tolerated, and 260 (0.52 s) are not, so the
    // limit lies at about half a second. Going stale also switches the heater off.
    run(20);
    EXPECT_EQ(imu_status(), IMU_STATUS_STALE);
    EXPECT_EQ(imu_data_stale(), 1);
    EXPECT_EQ(stm8s_aux(), 0);
    run(100);
    EXPECT_EQ(stm8s_aux(), 0);
}

TEST_F(Imu, GyroBiasReadyAfterSixStillSecondsAndArmingRestartsIt) {
    // 7400 records for 5100 cycles, so the samples can't run out and the data never turns stale
    // during the test.
    add(3000 + 1200 + 3200, LEVEL, {0.01f, -0.02f, 0.003f}, 38.0f, 0.01f);
    run(1500);  // 3 s still
    EXPECT_EQ(imu_bias_ready(), 0);
    g_armed = 1;
    run(500);  // armed: still-time frozen
    EXPECT_EQ(imu_bias_ready(), 0);
    g_armed = 0;
    // 3 s before arming and 3 s after would make six if the count had merely paused.
    run(1500);  // 3 s more: would be 6 s had it not restarted
    EXPECT_EQ(imu_bias_ready(), 0);
    // Now 3100 still cycles, or 6.2 s, have passed since disarming.
    run(1600);
    EXPECT_EQ(imu_bias_ready(), 1);
    EXPECT_EQ(imu_status(), IMU_STATUS_UNCALIBRATED);
    EXPECT_NEAR(imu_gyro_bias().z, 0.003f, 1e-3f);
    EXPECT_NEAR(imu_tt(), imu_tf(), 0.5f);
    EXPECT_GE(imu_tt(), 10.0f);
}

TEST_F(Imu, OnePositionCalibrationIsStoredAndLoadedAfterRestart) {
    const vec3_t tilt = {0.3f, -0.2f, -9.6f};
    add(900, tilt, {0, 0, 0}, 40.0f, 0.05f);
    imu_acc_calib_request(1);
    EXPECT_EQ(imu_status(), IMU_STATUS_CALIBRATING);
    // One cycle short of the 800 samples needed: 799 of 800 is 99.9 percent, shown as 99.
    run(799);
    EXPECT_EQ(imu_acc_calib_state(), ACC_CALIB_RUNNING);
    EXPECT_EQ(imu_acc_calib_progress(), 99);
    run(1);
    EXPECT_EQ(imu_acc_calib_state(), ACC_CALIB_SUCCEEDED);
    EXPECT_EQ(imu_acc_calib_active(), 0);
    EXPECT_EQ(g_calibrated_calls, 1);
    EXPECT_EQ(imu_acc_calib_progress(), 100);

    float ox = 0, oy = 0, oz = 0, st = 0;
    ASSERT_EQ(param_calib_get("ACC_OFFSET_X", &ox), 1);
    ASSERT_EQ(param_calib_get("ACC_OFFSET_Y", &oy), 1);
    ASSERT_EQ(param_calib_get("ACC_OFFSET_Z", &oz), 1);
    ASSERT_EQ(param_calib_get("ACC_CALIB_STATUS", &st), 1);
    // With a single position the scale can't be found and the level attitude is assumed, so the
    // small tilt is taken as offset: the mean minus (0, 0, -g).
    EXPECT_NEAR(ox, 0.3f, 0.01f);
    EXPECT_NEAR(oy, -0.2f, 0.01f);
    EXPECT_NEAR(oz, -9.6f + GRAVITY, 0.01f);
    EXPECT_EQ(st, 1.0f);
    run(50);
    EXPECT_NEAR(imu_acc_cal().z, -GRAVITY, 0.2f);

    const std::string text = read_text("/netPrivate/param_calib");
    // Values are written with four decimals, which is why the reloaded offsets below are compared
    // to within 1e-4.
    EXPECT_NE(text.find("ACC_CALIB_STATUS 1.0000 \r\n"), std::string::npos) << text;
    char line[64];
    snprintf(line, sizeof line, "ACC_OFFSET_Z %4.4f \r\n", oz);
    EXPECT_NE(text.find(line), std::string::npos) << text;

    // Restart: the values come back from the file (the fixture device
    // starts again from its first record).
    start();
    float back[3] = {};
    ASSERT_EQ(param_calib_get("ACC_OFFSET_X", &back[0]), 1);
    ASSERT_EQ(param_calib_get("ACC_OFFSET_Y", &back[1]), 1);
    ASSERT_EQ(param_calib_get("ACC_OFFSET_Z", &back[2]), 1);
    EXPECT_NEAR(back[0], ox, 1e-4f);
    EXPECT_NEAR(back[1], oy, 1e-4f);
    EXPECT_NEAR(back[2], oz, 1e-4f);
    run(200);
    EXPECT_EQ(imu_status(), IMU_STATUS_BIAS_NOT_READY);  // calibrated, bias pending
    EXPECT_NEAR(imu_acc_filt().x, 0.0f, 0.05f);
    EXPECT_NEAR(imu_acc_filt().z, -GRAVITY, 0.05f);
}

TEST_F(Imu, CalibrationRequestsAreIgnoredWhileArmed) {
    g_armed = 1;
    imu_acc_calib_request(1);
    EXPECT_EQ(imu_acc_calib_active(), 0);
    g_armed = 0;
    imu_acc_calib_request(1);
    EXPECT_EQ(imu_acc_calib_active(), 1);
    // A request of 0 cancels a running calibration.
    imu_acc_calib_request(0);
    EXPECT_EQ(imu_acc_calib_active(), 0);
}

// Raw (body-frame, uncalibrated) readings of a sensor whose calibration is
// acc = raw * scale - offset.
vec3_t raw_for(vec3_t truth, vec3_t scale, vec3_t offset) {
    // Solves the calibration for the raw value. With truth 1, offset 0.5 and scale 1.5 the raw
    // reading is 1, and 1 × 1.5 - 0.5 leads back to the truth.
    return {(truth.x + offset.x) / scale.x, (truth.y + offset.y) / scale.y,
            (truth.z + offset.z) / scale.z};
}

// Each axis sees plus and minus gravity once, which gives the two readings needed to separate its
// scale from its offset.
const vec3_t SIX[6] = {{0, 0, -GRAVITY}, {0, 0, GRAVITY}, {GRAVITY, 0, 0},
                       {-GRAVITY, 0, 0}, {0, GRAVITY, 0}, {0, -GRAVITY, 0}};

TEST(SixPositionFit, RecoversScaleAndOffsetAndRejectsOutOfRange) {
    struct {
        vec3_t scale, offset;
        int accepted;
    } cases[] = {
        {{1.05f, 0.97f, 1.02f}, {0.3f, -0.4f, 0.25f}, 1},
        {{1.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 0.0f}, 1},
        {{0.92f, 1.08f, 1.0f}, {-3.0f, 2.0f, 3.2f}, 1},
        {{1.11f, 1.0f, 1.0f}, {0.1f, 0.1f, 0.1f}, 0},
        {{1.0f, 1.0f, 0.89f}, {0.0f, 0.0f, 0.0f}, 0},
        {{1.0f, 1.0f, 1.0f}, {0.0f, 4.0f, 0.0f}, 0},
    };
    for (const auto &c : cases) {
        vec3_t means[6];
        for (int i = 0; i < 6; i++) means[i] = raw_for(SIX[i], c.scale, c.offset);
        vec3_t o, s;
        // Also in the rejected cases the fitted values are returned and checked, so a rejection
        // comes from the range limits and not from a poor fit. Scales of 0.92 and 1.08 pass while
        // 0.89 and 1.11 don't; an offset of 3.2 passes and 4.0 doesn't.
        EXPECT_EQ(imu_acc_fit_six(means, &o, &s), c.accepted);
        EXPECT_NEAR(s.x, c.scale.x, 1e-3f);
        EXPECT_NEAR(s.y, c.scale.y, 1e-3f);
        EXPECT_NEAR(s.z, c.scale.z, 1e-3f);
        EXPECT_NEAR(o.x, c.offset.x, 1e-3f);
        EXPECT_NEAR(o.y, c.offset.y, 1e-3f);
        EXPECT_NEAR(o.z, c.offset.z, 1e-3f);
    }
    vec3_t same[6];
    for (auto &m : same) m = {0, 0, -GRAVITY};  // degenerate: no solution
    vec3_t o, s;
    EXPECT_EQ(imu_acc_fit_six(same, &o, &s), 0);
}

TEST_F(Imu, SixPositionCalibrationThroughThePipeline) {
    // Selects the six-position procedure; the tests above run with the default, a single position.
    param_calib_set("ACC_CALIB_MODE", 1.0f);
    const vec3_t scale = {1.04f, 0.95f, 1.03f}, offset = {0.35f, -0.3f, 0.2f};
    // 800 records per position match the 800 samples the module averages for each. Another number
    // here would mix two attitudes in one mean.
    for (const vec3_t &t : SIX) add(800, raw_for(t, scale, offset), {0, 0, 0}, 40.0f, 0.03f);
    imu_acc_calib_request(1);
    run(6 * 800);
    ASSERT_EQ(imu_acc_calib_state(), ACC_CALIB_SUCCEEDED);
    float v = 0;
    const char *names[6] = {"ACC_SCALE_X",  "ACC_SCALE_Y",  "ACC_SCALE_Z",
                            "ACC_OFFSET_X", "ACC_OFFSET_Y", "ACC_OFFSET_Z"};
    const float expect[6] = {scale.x, scale.y, scale.z, offset.x, offset.y, offset.z};
    for (int i = 0; i < 6; i++) {
        ASSERT_EQ(param_calib_get(names[i], &v), 1);
        // Noise of 0.03 averaged over 800 samples leaves about 0.001, well inside this tolerance.
        EXPECT_NEAR(v, expect[i], 0.01f) << names[i];
    }
}

TEST_F(Imu, RejectedSixPositionFitLeavesTheFileByteIdentical) {
    const Bytes before = read("/netPrivate/param_calib");
    ASSERT_FALSE(before.empty());
    param_calib_set("ACC_CALIB_MODE", 1.0f);
    // The x scale is the one the direct fit test also rejects, so the procedure collects all its
    // samples and fails only at the end.
    const vec3_t scale = {1.11f, 1.0f, 1.0f}, offset = {0, 0, 0};
    for (const vec3_t &t : SIX) add(800, raw_for(t, scale, offset));
    imu_acc_calib_request(1);
    run(6 * 800);
    EXPECT_EQ(imu_acc_calib_state(), ACC_CALIB_FAILED);
    EXPECT_EQ(imu_acc_calib_active(), 1);  // until the requester clears it
    EXPECT_EQ(imu_status(), IMU_STATUS_CALIBRATING);
    EXPECT_EQ(read("/netPrivate/param_calib"), before);
    float sx = 0;
    ASSERT_EQ(param_calib_get("ACC_SCALE_X", &sx), 1);
    // The value in memory must keep its default too, not just the file.
    EXPECT_EQ(sx, 1.0f);
    imu_acc_calib_request(0);
    EXPECT_EQ(imu_acc_calib_active(), 0);
}

}  // namespace
