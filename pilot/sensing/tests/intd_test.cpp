// Vision module messages: the line summary, coloured targets and the tag
// grid written into the local sample.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "core/console.h"
#include "sensing/intd.h"
#include "sensing/links.h"
#include "sensing/loc.h"

namespace {

float g_h = 0.54f;  // with S = 2000: h / S * 10000 = 2.7 (family A)

class Vision : public ::testing::Test {
  protected:
    void SetUp() override {
        console_init();
        console_set_level(0);
        sensing_links_t l{};
        l.range_height = [] { return g_h; };
        sensing_set_links(&l);
        *loc_sample_record() = loc_sample{};
        intd_init();
    }
    void TearDown() override { sensing_set_links(nullptr); }
    static void tag(uint8_t *p, int16_t id, int size, int16_t oy, int16_t ox, int heading10,
                    uint8_t mode = 1) {
        std::memset(p, 0, 17);
        p[0] = 2;
        p[1] = static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8);
        p[2] = static_cast<uint8_t>(id);
        p[3] = static_cast<uint8_t>(static_cast<uint16_t>(oy) >> 8);
        p[4] = static_cast<uint8_t>(oy);
        p[5] = static_cast<uint8_t>(static_cast<uint16_t>(ox) >> 8);
        p[6] = static_cast<uint8_t>(ox);
        p[7] = static_cast<uint8_t>(size >> 8);
        p[8] = static_cast<uint8_t>(size);
        p[11] = mode;
        p[12] = static_cast<uint8_t>(heading10 >> 8);  // B
        p[13] = static_cast<uint8_t>(heading10);
    }
};

TEST_F(Vision, LineSummaryAndColourTargets) {
    const uint8_t line[17] = {1, 7, 20, 0xF6, 5, 1, 30, 40, 3, 9, 9, 9};
    intd_handle(line, 0.002f);
    uint8_t s[16];
    ASSERT_EQ(intd_last_message(s, sizeof s), 1);
    const uint8_t want[16] = {1, 7, 20, 0xF6, 5, 1, 30, 40};
    EXPECT_EQ(0, std::memcmp(s, want, sizeof want));
    // A new code shows at once (not in track lines).
    uint8_t line2[17];
    std::memcpy(line2, line, sizeof line2);
    line2[1] = 8;
    intd_handle(line2, 0.002f);
    intd_last_message(s, sizeof s);
    EXPECT_EQ(s[1], 8);

    // A target in bit 1: y, x from its pair, scaled by the height.
    const uint8_t colour[17] = {3, 0x02, 0, 0, 40, static_cast<uint8_t>(-20)};
    intd_handle(colour, 0.002f);
    const loc_sample *ls = loc_sample_record();
    EXPECT_EQ(ls->xy_valid, 1);
    EXPECT_NEAR(ls->y, 20 * g_h * 0.01f, 1e-6f);  // smoothed 0.5 x 40
    EXPECT_NEAR(ls->x, -10 * g_h * 0.01f, 1e-6f);
    const uint8_t none[17] = {3, 0};
    intd_handle(none, 0.002f);
    EXPECT_EQ(ls->xy_valid, 0);
    EXPECT_EQ(ls->tag_fix, 0);
    intd_last_message(s, sizeof s);
    EXPECT_EQ(s[0], 3);
    EXPECT_EQ(s[1], 0);
}

TEST_F(Vision, TagGridPublishesOnTheFifthConsistentPosition) {
    uint8_t p[17];
    // id 13: column 1, row 1; family A pitch 5, offsets x 0.01 x 2.083.
    for (int i = 0; i < 6; i++) {
        tag(p, 13, 2000, 100, -100, 900);
        intd_handle(p, 0.1f);
        const int consistent = i + 1;
        EXPECT_EQ(intd_tag()->pos_count, consistent) << i;
        EXPECT_EQ(loc_sample_record()->xy_valid, consistent >= 5 ? 1 : 0) << i;
    }
    EXPECT_NEAR(intd_tag()->y, (100 * 0.01f * 2.083f + 5.0f) / 100.0f, 1e-5f);
    EXPECT_NEAR(intd_tag()->x, (-100 * 0.01f * 2.083f + 5.0f) / 100.0f, 1e-5f);
    EXPECT_NEAR(loc_sample_record()->x, intd_tag()->x, 1e-4f);
    EXPECT_EQ(loc_sample_record()->z_absolute, 1);
    // A jump of 2 m resets the count.
    tag(p, 13 + 12 * 40, 2000, 100, -100, 900);  // 40 rows on: 2 m
    intd_handle(p, 0.1f);
    EXPECT_EQ(intd_tag()->pos_count, 0);
    EXPECT_EQ(loc_sample_record()->xy_valid, 0);
    // S = 200 gives no position, the heading is still taken.
    const float before = intd_tag()->x;
    tag(p, 1, 200, 0, 0, 1800);
    intd_handle(p, 0.1f);
    EXPECT_EQ(intd_tag()->x, before);
    EXPECT_NEAR(intd_tag()->yaw, 0.0f, 1e-3f);  // 180 - 180
}

TEST_F(Vision, HeadingSmoothedAcrossTheWrap) {
    uint8_t p[17];
    // Raw headings 359 and 1 (B = raw + 180).
    for (int i = 0; i < 20; i++) {
        tag(p, 13, 2000, 0, 0, i % 2 ? 1810 : 1790);
        intd_handle(p, 0.1f);
        const float ys = intd_tag()->yaw_s;
        EXPECT_TRUE(ys > 355.0f || ys < 5.0f) << i << " " << ys;
    }
    EXPECT_EQ(intd_tag()->yaw_count, 20);
    EXPECT_EQ(loc_sample_record()->yaw_valid, 1);
}

}  // namespace
