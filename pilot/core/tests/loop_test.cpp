/*
 * Checks the loop's timing plan, its elapsed-time timer, the run flag and the order of the module
 * tables. The plan is tested with plain numbers; the timer runs against the real clock, so its
 * checks compare readings instead of expecting exact times.
 */
#include <gtest/gtest.h>

#include <time.h>

#include "core/loop.h"
#include "core/modules.h"

namespace {

TEST(LoopPlan, ReportsLateCyclesAndSleepsTheRest) {
    // On time, the sleep is what remains of 2000 us after the work: 0.0005 s of work leaves 1500.
    // A late start or work beyond the period is reported and sleeps a fixed 500.
    struct Case {
        float dt, run;
        bool report;
        unsigned sleep_us;
    } cases[] = {
        {0.0020f, 0.0005f, false, 1500}, {0.0021f, 0.0000f, false, 2000},
        {0.0030f, 0.0019f, false, 100},  {0.0031f, 0.0001f, true, 500},  // late start
        {0.0020f, 0.0021f, true, 500},                                   // slow work
        {0.5000f, 0.0000f, true, 500},  // a stop: one report, no catch-up
    };
    for (auto &c : cases) {
        LoopPlan p = loop_plan(c.dt, c.run);
        EXPECT_EQ(p.report, c.report) << c.dt << " " << c.run;
        // Float work times land within a microsecond of the exact figure.
        EXPECT_NEAR(static_cast<double>(p.sleep_us), c.sleep_us, c.report ? 0 : 1)
            << c.dt << " " << c.run;
    }
}

TEST(LoopPlan, LargeStepsSkipTheUpdates) {
    EXPECT_TRUE(loop_runs_updates(0.002f));
    EXPECT_TRUE(loop_runs_updates(0.299f));
    EXPECT_FALSE(loop_runs_updates(0.3f));
    EXPECT_FALSE(loop_runs_updates(5.0f));
}

TEST(LoopTimer, MeasuresAndResets) {
    LoopTimer t;
    loop_timer_elapsed(&t, 1);
    struct timespec ten_ms = {0, 10 * 1000 * 1000};
    nanosleep(&ten_ms, nullptr);
    float a = loop_timer_elapsed(&t, 0);
    // Passing 1 returns the time since the old mark and then restarts, so `b` is at least `a`
    // while `c` is small again.
    float b = loop_timer_elapsed(&t, 1);
    float c = loop_timer_elapsed(&t, 0);
    EXPECT_GE(a, 0.010f);
    EXPECT_GE(b, a);
    EXPECT_LT(c, a);
    // Across a second boundary the nanoseconds go negative.
    t.mark.tv_sec -= 1;
    // With a mark of 4.999999999 s and a time of 5.2 s, the seconds differ by 1 and the
    // nanoseconds by -799999999, which together must still be positive.
    t.mark.tv_nsec = 999999999;
    EXPECT_GT(loop_timer_elapsed(&t, 0), 0.0f);
}

TEST(RunFlag, SetAndGet) {
    system_set_run(1);
    EXPECT_EQ(system_get_run(), 1);
    system_set_run(0);
    EXPECT_EQ(system_get_run(), 0);
}

TEST(ModuleTables, SerialPumpRunsFirst) {
    ASSERT_GT(k_update_count, 0);
    EXPECT_STREQ(k_update_steps[0].name, "serial");
    for (int i = 0; i < k_update_count; i++) EXPECT_NE(k_update_steps[i].update, nullptr);
    EXPECT_STREQ(k_register_steps[0].name, "param");
    EXPECT_STREQ(k_register_steps[k_register_count - 1].name, "usage_load");
}

}  // namespace
