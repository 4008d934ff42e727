// The magnetometer module on a stand-in slot-16 driver: status, the
// calibration from request to stored offsets, and the check after it.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sensing/links.h"
#include "sensing/mag.h"
#include "sensing/mag_fit.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

// The truth in the body frame (after rotation 4): field radius and
// hard-iron offset with one negative component.
constexpr float RADIUS = 450.0f;
const float OFFSET[3] = {-120.5f, 85.25f, 40.75f};

// The driver table and the sensing links call back without a context argument, so what the fakes
// return lives in file-level variables. SetUp resets each of these except g_rng.
int g_armed;
vec3_t g_rates;
int g_sample_no;
bool g_mag_on;
// The seed is fixed but not restored between tests, so the noise a test sees depends on how many
// samples earlier tests in the same process drew.
std::mt19937 g_rng(3);

vec3_t rates() {
    return g_rates;
}

// A point of a slow spiral over the whole sphere, plus the offset, handed
// out in chip axes (rotation 4 is its own inverse).
int fake_mag_read(float, vec3_t *out) {
    // Returning 0 without touching *out is how the fake says "no sample", which lets the stale
    // test silence the sensor while it stays present.
    if (!g_mag_on) return 0;
    // The half step keeps t off 0 and 1: sample 0 gives 0.5 / 3000 and sample 2999 gives 2999.5 /
    // 3000. After 3000 reads the spiral repeats.
    const double t = (g_sample_no++ % 3000 + 0.5) / 3000.0;
    // Height on the sphere is 1 - 2t, linear in t, so the points are spread evenly by area instead
    // of crowding at the poles. The azimuth makes 37 turns on the way from pole to pole.
    const double el = std::acos(1.0 - 2.0 * t), az = 2.0 * M_PI * 37.0 * t;
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const vec3_t b = {
        static_cast<float>(RADIUS * std::sin(el) * std::cos(az)) + OFFSET[0] + noise(g_rng),
        static_cast<float>(RADIUS * std::sin(el) * std::sin(az)) + OFFSET[1] + noise(g_rng),
        static_cast<float>(RADIUS * std::cos(el)) + OFFSET[2] + noise(g_rng)};
    *out = {b.x, -b.y, -b.z};
    return 1;
}

int fake_open() {
    return 1;
}
const hal_mag_ops FAKE_MAG = {.read = fake_mag_read};
const hal_driver_t FAKE = {.open = fake_open, .mag = &FAKE_MAG};

std::vector<std::string> g_lines;
void capture(uint8_t, const char *line) {
    g_lines.emplace_back(line);
}

class Mag : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        g_armed = 0;
        g_rates = {0, 0, 0};
        g_sample_no = 0;
        g_mag_on = true;
        g_lines.clear();
        // Board::SetUp ends with level 0, so the level has to be raised after it for log lines to
        // be captured.
        console_set_level(1);
        console_set_log_sink(capture);
        sensing_links_t l{};
        l.armed = [] { return g_armed; };
        sensing_set_links(&l);
        mag_set_rate_source(rates);
    }
    // The hooks and the driver slot outlive a test object, so they are undone here. saved_ is
    // filled by start(); a test that skipped start() would put null into the slot.
    void TearDown() override {
        console_set_log_sink(nullptr);
        console_set_level(0);
        mag_set_rate_source(nullptr);
        sensing_set_links(nullptr);
        hal_set_driver(HAL_SLOT_IST8310, saved_);
        Board::TearDown();
    }
    void start(bool with_mag) {
        saved_ = hal_get_driver(HAL_SLOT_IST8310);
        // The fake goes in before probe(), so the table is probed with it in place. Without it the
        // slot keeps the driver it had, and the test without a magnetometer expects that one to be
        // absent.
        if (with_mag) hal_set_driver(HAL_SLOT_IST8310, &FAKE);
        param_store_init();
        param_calib_init();
        mag_register();
        probe();
        mag_init();
    }
    // At the default step 200 cycles make one second. The fake ignores dt and advances one point
    // per read.
    void run(int cycles, float dt = 0.005f) {
        for (int i = 0; i < cycles; i++) mag_update(dt);
    }
    // Counts lines, not occurrences, over everything captured since SetUp, so an expected 1 also
    // proves that the message was not repeated.
    int count(const std::string &part) const {
        int n = 0;
        for (const std::string &l : g_lines) n += l.find(part) != std::string::npos;
        return n;
    }
    // Resident memory in kB, or -1 when the key is not found.
    static long vm_rss_kb() {
        std::ifstream f("/proc/self/status");
        std::string key;
        long v = -1;
        while (f >> key) {
            if (key == "VmRSS:") {
                f >> v;
                break;
            }
        }
        return v;
    }
    const hal_driver_t *saved_ = nullptr;
};

TEST_F(Mag, WithoutAMagnetometerStaleAndNoProgress) {
    start(false);
    EXPECT_EQ(hal_present(HAL_SLOT_IST8310), 0);
    EXPECT_EQ(mag_status(), MAG_STATUS_STALE);
    mag_calib_request(1);
    run(400);
    EXPECT_EQ(mag_status(), MAG_STATUS_STALE);
    EXPECT_EQ(mag_calib_progress(), 0);
    EXPECT_EQ(count("init rotate:4"), 1);
}

TEST_F(Mag, CalibrationFitsStoresAndChecks) {
    start(true);
    run(10);
    EXPECT_EQ(mag_status(), MAG_STATUS_UNCALIBRATED);  // never calibrated
    g_armed = 1;
    mag_calib_request(1);
    run(10);
    EXPECT_EQ(mag_state(), MAG_STATE_NORMAL);  // ignored while armed
    g_armed = 0;
    // Starts the collection at the pole, so the points run through one whole spiral in order.
    g_sample_no = 0;
    mag_calib_request(1);
    run(1);
    ASSERT_EQ(count("mag calibration started"), 1);
    EXPECT_EQ(mag_status(), MAG_STATUS_CALIBRATING);
    // Turned by hand: 1.2 s about z, then 1.2 s about x.
    g_rates = {0, 0, 2.0f};
    // 240 cycles of 0.005 s at rate 2.0 add up to a turn of 2.4. The second turn uses a negative
    // rate, so direction must not matter.
    run(240);
    g_rates = {-2.0f, 0, 0};
    run(240);
    g_rates = {0, 0, 0};
    EXPECT_EQ(count("[CALIB] Horizon calib done"), 1);
    EXPECT_EQ(count("[CALIB] Vertical calib done"), 1);
    // The starting cycle, the 480 turning cycles and these 2519 make 3000 updates, which must
    // still read 99. The next update does the fit and stores the result.
    run(3000 - 480 - 1);
    EXPECT_EQ(mag_calib_progress(), 99);
    EXPECT_EQ(mag_status(), MAG_STATUS_CALIBRATING);
    run(1);
    EXPECT_EQ(mag_calib_progress(), 100);
    EXPECT_EQ(mag_state(), MAG_STATE_NORMAL);
    float v;
    const char *names[] = {"MAG_OFFSET_X", "MAG_OFFSET_Y", "MAG_OFFSET_Z"};
    for (int k = 0; k < 3; k++) {
        ASSERT_EQ(param_calib_get(names[k], &v), 1);
        EXPECT_NEAR(v, OFFSET[k], 1.0f) << names[k];
    }
    ASSERT_EQ(param_calib_get("MAG_RADIUS", &v), 1);
    EXPECT_NEAR(v, RADIUS, RADIUS * 0.01f);
    ASSERT_EQ(param_calib_get("MAG_CALIB_STATUS", &v), 1);
    EXPECT_EQ(v, 1.0f);
    EXPECT_EQ(mag_status(), MAG_STATUS_HEALTHY);
    // The stored file holds the new values.
    const std::string stored = read_text("/netPrivate/param_calib");
    EXPECT_NE(stored.find("MAG_CALIB_STATUS"), std::string::npos) << stored;
    // The check over the next 100 corrected vectors.
    run(99);
    EXPECT_EQ(mag_check_done(), 0);
    run(1);
    EXPECT_EQ(mag_check_done(), 1);
    EXPECT_GE(mag_check_result(), 90.0f);
    EXPECT_EQ(count("[CALIB]mag calib check result"), 1);
    vec3_t m;
    mag_get(&m);
    const float r = std::sqrt(m.x * m.x + m.y * m.y + m.z * m.z);
    // The offset is about 153 long, so an uncorrected vector could measure anything from roughly
    // 297 to 603.
    EXPECT_NEAR(r, RADIUS, 10.0f);  // offsets removed
}

TEST_F(Mag, StartAndCancelLeaveMemoryFlat) {
    start(true);
    run(10);
    // Taken after ten cycles, so first-use allocations are already included in the baseline.
    const long before = vm_rss_kb();
    for (int i = 0; i < 50; i++) {
        mag_calib_request(1);
        run(200);
        EXPECT_EQ(mag_status(), MAG_STATUS_CALIBRATING);
        mag_calib_request(0);
        run(1);
        EXPECT_EQ(mag_state(), MAG_STATE_NORMAL);
    }
    // Leaking 200 points of three floats in each of the 50 rounds would add about 117 kB, well
    // over this limit.
    EXPECT_LE(vm_rss_kb() - before, 64);
    EXPECT_EQ(mag_calib_progress(), 0);
}

TEST_F(Mag, StaleHalfASecondAfterTheLastSample) {
    start(true);
    run(10);
    EXPECT_NE(mag_status(), MAG_STATUS_STALE);
    g_mag_on = false;
    run(99);  // 0.495 s
    EXPECT_NE(mag_status(), MAG_STATUS_STALE);
    // 101 cycles make 0.505 s. Stepping past 0.5 s avoids depending on how the float sum rounds at
    // the limit itself.
    run(2);
    EXPECT_EQ(mag_status(), MAG_STATUS_STALE);
    g_mag_on = true;
    run(1);
    EXPECT_NE(mag_status(), MAG_STATUS_STALE);
}

TEST(MagFit, SyntheticSphereWithNoise) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::normal_distribution<float> n(0.0f, 2.0f);
    std::vector<float> x, y, z;
    for (int i = 0; i < 3000; i++) {
        float a = u(rng), b = u(rng), c = u(rng);
        const float l = std::sqrt(a * a + b * b + c * c);
        // Dividing by a very short length would be ill-conditioned, so such points are dropped.
        // The vectors may then hold fewer than 3000 points, hence x.size() below.
        if (l < 0.1f) continue;
        x.push_back(300.0f * a / l - 50.0f + n(rng));
        y.push_back(300.0f * b / l + 20.0f + n(rng));
        z.push_back(300.0f * c / l + 75.0f + n(rng));
    }
    float c[3], r;
    ASSERT_EQ(mag_sphere_fit(x.data(), y.data(), z.data(), x.size(), c, &r), 1);
    EXPECT_NEAR(c[0], -50.0f, 0.5f);
    EXPECT_NEAR(c[1], 20.0f, 0.5f);
    EXPECT_NEAR(c[2], 75.0f, 0.5f);
    EXPECT_NEAR(r, 300.0f, 0.5f);
    // A plane of points has no sphere.
    std::vector<float> zero(x.size(), 0.0f);
    // x and y are unchanged, so only the lack of spread in z, which leaves the centre's height
    // undetermined, can make the fit fail.
    EXPECT_EQ(mag_sphere_fit(x.data(), y.data(), zero.data(), x.size(), c, &r), 0);
}

}  // namespace
