// The range finder over a range source plugged into the device table: the
// validity window and tilt limit, the vertical range and rate, stale and
// lost times.
#include "rc_fixture.h"

namespace {

using namespace inputtest;

struct Source {
    int answer = 1;
    int fresh = 0;
    float range = 0;
    int status = 0;
} g_src;

int src_open() {
    return 1;
}
int src_range(float, float *r, int *st, int *fresh) {
    *r = g_src.range;
    *st = g_src.status;
    *fresh = g_src.fresh;
    g_src.fresh = 0;
    return g_src.answer;
}

const hal_range_ops SOURCE_RANGE = {.read = src_range};
const hal_driver_t SOURCE = {.open = src_open, .range = &SOURCE_RANGE};

class RangeFinder : public Rc {
  protected:
    void SetUp() override {
        Rc::SetUp();
        g_src = Source();
        hal_set_driver(HAL_SLOT_XN297L, &SOURCE);
        hal_init();
        rf_init();
    }
    void TearDown() override {
        link_radio_register();
        Rc::TearDown();
    }
    void sample(float range, int status = 7) {
        g_src.range = range;
        g_src.status = status;
        g_src.fresh = 1;
        rf_update(0.002f);
    }
};

TEST_F(RangeFinder, ValidityWindowAndTilt) {
    struct Case {
        float range, roll, pitch;
        bool att_valid;
        int valid;
    } cases[] = {
        {1.0f, 0, 0, true, 1},   {0.03f, 0, 0, true, 1},  {0.029f, 0, 0, true, 0},
        {9.0f, 0, 0, true, 1},   {9.01f, 0, 0, true, 0},  {1.0f, 40, 0, true, 1},
        {1.0f, 45, 0, true, 0},  {1.0f, 0, -40, true, 1}, {1.0f, 0, -45, true, 0},
        {1.0f, -40, 0, true, 1}, {1.0f, 0, 0, false, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.range) + " m at " + std::to_string(c.roll) + "/" +
                     std::to_string(c.pitch));
        rec().att = attitude(c.roll, c.pitch, 30);
        rec().att.valid = c.att_valid ? 1 : 0;
        sample(c.range);
        EXPECT_EQ(rf_valid(), c.valid);
        if (!c.att_valid) continue;
        const double tilt = std::cos(c.roll * M_PI / 180) * std::cos(c.pitch * M_PI / 180);
        EXPECT_NEAR(rf_tilt_factor(), tilt, 1e-5);
        EXPECT_NEAR(rf_range(), tilt * c.range, 1e-5);
        EXPECT_EQ(rf_quality(), 7);
        rf_update(0.002f);  // no new sample: invalid
        EXPECT_EQ(rf_valid(), 0);
    }
    // A source that does not answer.
    rec().att = attitude(0, 0, 0);
    sample(1.0f);
    EXPECT_EQ(rf_valid(), 1);
    g_src.answer = 0;
    sample(1.0f);
    EXPECT_EQ(rf_valid(), 0);
}

TEST_F(RangeFinder, RateOverTheSampleAge) {
    sample(1.0f);
    for (int i = 0; i < 19; i++) rf_update(0.002f);
    sample(1.2f);  // 20 cycles later
    EXPECT_NEAR(rf_rate(), 0.2 / 0.04, 1e-3);
}

// Stale 0.1 s after the last sample, lost 0.1 s after the last valid one.
TEST_F(RangeFinder, StaleAndLost) {
    EXPECT_EQ(rf_stale(), 1);  // nothing yet
    EXPECT_EQ(rf_lost(), 1);
    sample(1.0f);  // valid, t = 0
    struct Row {
        int cycle;  // cycles after the valid sample
        bool invalid_sample;
        int stale, lost;
    } rows[] = {
        {25, true, 0, 0},  // a sample at 45 degrees: not valid
        {48, false, 0, 0}, {52, false, 0, 1}, {73, false, 0, 1}, {77, false, 1, 1},
    };
    int at = 0;
    for (const Row &r : rows) {
        while (at < r.cycle - 1) {
            rf_update(0.002f);
            at++;
        }
        if (r.invalid_sample) {
            rec().att = attitude(45, 0, 0);
            sample(1.0f);
            rec().att = attitude(0, 0, 0);
        } else {
            rf_update(0.002f);
        }
        at++;
        EXPECT_EQ(rf_stale(), r.stale) << "cycle " << r.cycle;
        EXPECT_EQ(rf_lost(), r.lost) << "cycle " << r.cycle;
    }
}

}  // namespace
