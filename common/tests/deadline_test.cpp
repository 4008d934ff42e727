// Deadline arithmetic: normalised results, saturation at the ends of time_t,
// and the clock readings that the timed waits rely on.
#include "common/deadline.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

// Table-driven and direct checks of timespec arithmetic. Fixed inputs built by ts() pin exact
// results for adding, comparing, subtracting and converting, including the clamps at kMin and
// kMax. The tests that read a real clock can only check bounds, because time moves on between
// building a deadline and measuring it. The tests share no state and can run in any order.
timespec ts(time_t s, long ns) {
    timespec t;
    t.tv_sec = s;
    t.tv_nsec = ns;
    return t;
}

constexpr time_t kMax = std::numeric_limits<time_t>::max();
constexpr time_t kMin = std::numeric_limits<time_t>::min();

TEST(Deadline, AddTable) {
    struct Case {
        const char *name;
        timespec start;
        int64_t ns;
        timespec want;
    };
    // Results keep tv_nsec within 0 to 999999999, for negative offsets too. In "negative seconds",
    // 5 s 500 ns less 2 s 600 ns is 3 s minus 100 ns, so one second is borrowed to give 2 s
    // 999999900 ns.
    const Case cases[] = {
        {"zero", ts(5, 0), 0, ts(5, 0)},
        {"within a second", ts(5, 100), 900, ts(5, 1000)},
        {"carry", ts(5, 999999999), 1, ts(6, 0)},
        {"carry with rest", ts(5, 600000000), 700000000, ts(6, 300000000)},
        {"whole seconds", ts(5, 1), 3 * common::kNsPerSec, ts(8, 1)},
        {"negative borrow", ts(5, 0), -1, ts(4, 999999999)},
        {"negative seconds", ts(5, 500), -2 * common::kNsPerSec - 600, ts(2, 999999900)},
        {"saturates high", ts(kMax, 999999999), 1, ts(kMax, 999999999)},
        {"saturates high from far", ts(kMax - 1, 0), std::numeric_limits<int64_t>::max(),
         ts(kMax, 999999999)},
        {"saturates low", ts(kMin, 0), -1, ts(kMin, 0)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const timespec got = common::ts_add_ns(c.start, c.ns);
        EXPECT_EQ(got.tv_sec, c.want.tv_sec);
        EXPECT_EQ(got.tv_nsec, c.want.tv_nsec);
    }
}

TEST(Deadline, MillisecondsSaturateInsteadOfWrapping) {
    // This many milliseconds does not fit in int64_t once scaled to nanoseconds, so the sum must
    // land on the last second of time_t.
    const timespec far = common::ts_add_ms(ts(1000, 0), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(far.tv_sec, kMax);
    const timespec day = common::ts_add_ms(ts(1000, 0), 86400000);
    EXPECT_EQ(day.tv_sec, 1000 + 86400);
    EXPECT_EQ(day.tv_nsec, 0);
    // A timeout of INT32_MAX ms from now stays in the future on any time_t.
    EXPECT_GT(common::ts_compare(common::deadline_in_ms(std::numeric_limits<int32_t>::max()),
                                 common::clock_now()),
              0);
}

TEST(Deadline, CompareDiffAndConversions) {
    EXPECT_EQ(common::ts_compare(ts(1, 2), ts(1, 2)), 0);
    EXPECT_EQ(common::ts_compare(ts(1, 2), ts(1, 3)), -1);
    EXPECT_EQ(common::ts_compare(ts(2, 0), ts(1, 999999999)), 1);
    EXPECT_EQ(common::ts_diff_ns(ts(2, 0), ts(1, 999999999)), 1);
    // The sign follows first minus second: 1 s less 3 s 500 ns is -2000000500 ns.
    EXPECT_EQ(common::ts_diff_ns(ts(1, 0), ts(3, 500)), -2 * common::kNsPerSec - 500);
    EXPECT_EQ(common::ts_to_ns(ts(3, 7)), 3 * common::kNsPerSec + 7);
    // Rounds towards the earlier second: -1 ns is second -1 plus 999999999 ns, since tv_nsec may
    // not be negative.
    const timespec back = common::ts_from_ns(-1);
    EXPECT_EQ(back.tv_sec, -1);
    EXPECT_EQ(back.tv_nsec, 999999999);
    EXPECT_DOUBLE_EQ(common::ts_to_seconds(ts(2, 500000000)), 2.5);
    // Only a 64-bit time_t can overflow the difference. The largest 32-bit value, 2147483647 s, is
    // about 2.1e18 ns and still fits in int64_t.
    if (sizeof(time_t) == 8) {
        EXPECT_EQ(common::ts_diff_ns(ts(kMax, 0), ts(0, 0)), std::numeric_limits<int64_t>::max());
    }
}

TEST(Deadline, TimeLeftAndPassedOnBothClocks) {
    for (clockid_t clock : {CLOCK_MONOTONIC, CLOCK_REALTIME}) {
        SCOPED_TRACE(clock == CLOCK_MONOTONIC ? "monotonic" : "realtime");
        const timespec later = common::deadline_in_ms(60000, clock);
        EXPECT_FALSE(common::deadline_passed(later, clock));
        const int64_t left = common::ms_left(later, clock);
        // Ten seconds of slack lets a slow machine pass.
        EXPECT_GT(left, 50000);
        EXPECT_LE(left, 60000);
        const timespec earlier = common::deadline_in_ms(-1, clock);
        EXPECT_TRUE(common::deadline_passed(earlier, clock));
        // An expired deadline gives 0, not a negative count.
        EXPECT_EQ(common::ms_left(earlier, clock), 0);
    }
    // Rounded up: a deadline 1 ns away is 1 ms away.
    const timespec soon = common::ts_add_ns(common::clock_now(), 1000000000);
    EXPECT_GE(common::ms_left(soon), 1);
}

}  // namespace
