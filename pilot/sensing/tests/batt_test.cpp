// The battery monitor on raw counts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/console.h"
#include "sensing/batt.h"

namespace {

constexpr float DT = 0.002f;

// The nearest raw count for a voltage, so reading it back can differ by up to half a count: 7.0 V
// becomes 790.
uint16_t counts(float volts) {
    return static_cast<uint16_t>(std::lround(volts / BATT_COUNT_VOLTS));
}

// Drives batt_step without a device. The fixture keeps its own copy of the 0.2 s sample clock to
// know when a reading has been taken.
class Batt : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(0);
        batt_init();
    }
    // Runs until the next sample is taken; `raw` < 0: the link reports nothing.
    void sample(int raw, int armed = 0) {
        const uint16_t before_pos = taken;
        while (taken == before_pos) {
            // This clock must cross 0.2 s in the same cycle as the module's. Each sample() ends
            // with it at 0, so a test may call SetUp again in the middle and both start level.
            const float t = timer + DT;
            batt_step(DT, armed, raw >= 0, static_cast<uint16_t>(raw < 0 ? 0 : raw));
            timer = t > 0.2f ? 0.0f : t;
            if (t > 0.2f) taken++;
        }
    }
    // One evaluation: five samples of `raw`.
    void second(int raw, int armed = 0) {
        for (int i = 0; i < 5; i++) sample(raw, armed);
    }
    float timer = 0.0f;
    uint16_t taken = 0;
};

// The raw count is visible from the first samples, but voltage and capacity keep their initial
// values until the fifth completes an evaluation.
TEST_F(Batt, InitialValuesUntilTheFirstFiveSamples) {
    for (int i = 0; i < 4; i++) {
        sample(900);
        EXPECT_EQ(batt_volr(), 9999.0f);
        EXPECT_EQ(batt_vol(), 0);
        EXPECT_EQ(batt_cap(), 0);
    }
    EXPECT_EQ(batt_adcr(), 900);
    sample(900);
    EXPECT_EQ(batt_filtered(), 900);
    EXPECT_FLOAT_EQ(batt_volr(), 900 * BATT_COUNT_VOLTS);
}

// The smallest and largest of five are dropped wherever they stand: 700 and 5000 go, and 800, 900
// and 1000 average 900. In the fourth case 2704 / 3 is cut to 901.
TEST_F(Batt, MiddleThreeOfFive) {
    struct Case {
        std::vector<int> raw;
        int filtered;
    } cases[] = {{{700, 800, 900, 1000, 5000}, 900},
                 {{5000, 1000, 700, 900, 800}, 900},
                 {{903, 903, 5000, 903, 903}, 903},  // one spike changes nothing
                 {{900, 901, 903, 0, 910}, 901},     // integer mean of 900, 901, 903
                 {{0, 0, 0, 0, 65535}, 0}};
    for (const Case &c : cases) {
        SetUp();
        for (int r : c.raw) sample(r);
        EXPECT_EQ(batt_filtered(), c.filtered);
        const float volr = c.filtered * BATT_COUNT_VOLTS;
        EXPECT_FLOAT_EQ(batt_volr(), volr);
        EXPECT_EQ(batt_vol(), static_cast<uint8_t>(static_cast<unsigned>(volr * 10.0f)));
        EXPECT_EQ(batt_cap(), batt_capacity(volr));
    }
    SetUp();
    second(900);
    EXPECT_NEAR(batt_volr(), 7.976f, 0.001f);
}

// The curve is not a straight line: 7.0 to 7.1 V is worth 20 points, while the next 0.4 V adds 40.
// NaN counts as an empty pack.
TEST_F(Batt, CapacityOfTheTwoCellPack) {
    struct Case {
        float volts;
        int cap;
    } cases[] = {{6.0f, 0},  {6.7f, 0},   {6.75f, 2},  {7.0f, 10},  {7.1f, 30},  {7.5f, 70},
                 {7.7f, 80}, {8.0f, 100}, {8.2f, 100}, {8.4f, 100}, {9.0f, 100}, {NAN, 0}};
    for (const Case &c : cases) EXPECT_EQ(batt_capacity(c.volts), c.cap) << c.volts;
}

TEST_F(Batt, NoNewReadingRepeatsTheLastValue) {
    second(905);
    // sample() passes a count of 0 along with "nothing new", so 905 afterwards shows that the 0
    // was ignored.
    second(-1);
    EXPECT_EQ(batt_filtered(), 905);
    EXPECT_EQ(batt_adcr(), 905);
    // A link that never reports reads 0 V from the first evaluation on.
    SetUp();
    second(-1);
    EXPECT_EQ(batt_volr(), 0.0f);
    EXPECT_EQ(batt_cap(), 0);
}

TEST_F(Batt, DecivoltsSaturateInsteadOfWrapping) {
    second(60000);  // 531.7 V would wrap to 197 in a byte
    EXPECT_EQ(batt_vol(), 255);
    // batt_volf stays 0 while disarmed, so its upper limit can only be seen in an armed second.
    second(60000, 1);
    EXPECT_EQ(batt_volf(), 255);
}

TEST_F(Batt, LowPowerLatchesAfterThreeSecondsInTotal) {
    const int low = counts(6.7f) + 1, ok = counts(7.0f);  // 6.709 V: volf 72
    second(low);                                          // disarmed: nothing counts
    second(low);
    EXPECT_FALSE(batt_low_power());
    EXPECT_EQ(batt_volf(), 0);
    second(low, 1);  // the first armed second's time since the last evaluation: 1 s
    EXPECT_EQ(batt_volf(), 72);
    EXPECT_FALSE(batt_low_power());
    // Good seconds neither add to the low time nor clear it, so the low seconds may lie apart: one
    // before these, one after, and the third below sets the latch.
    for (int i = 0; i < 3; i++) second(ok, 1);
    EXPECT_EQ(batt_volf(), 75);
    second(low, 1);
    EXPECT_FALSE(batt_low_power());  // 2 s in total
    second(ok, 1);
    EXPECT_FALSE(batt_low_power());
    second(low, 1);
    EXPECT_TRUE(batt_low_power());  // 3 s
    // A recovered voltage raises the capacity to 100 but does not release the latch.
    second(counts(8.0f), 1);
    EXPECT_TRUE(batt_low_power());  // latched
    EXPECT_EQ(batt_cap(), 100);
    EXPECT_EQ(batt_charging(), 0);
}

// The setter takes effect at once, with no sample taken and no low time counted.
TEST_F(Batt, LowPowerFromOutside) {
    EXPECT_FALSE(batt_low_power());
    batt_set_low_power();
    EXPECT_TRUE(batt_low_power());
}

}  // namespace
