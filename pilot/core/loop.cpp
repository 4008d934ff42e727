/*
 * Paces the control cycle and accounts for it, and holds the process-wide run flag and the thread
 * helper. Each pass of the main loop measures the time since the previous mark, runs the module
 * updates unless that gap is too large, then measures its own work and sleeps for the rest of 2
 * ms. Timing goes into histograms and maxima that the loop thread alone touches, while the
 * counters are atomic so that loop_stats can read them elsewhere. A cleared run flag or a failed
 * loop sleep ends the loop and starts the module exit steps.
 */
#include "core/loop.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/deadline.h"
#include "core/board_clock.h"
#include "core/console.h"
#include "core/modules.h"

namespace {

std::atomic<uint8_t> g_run{0};

// Per-cycle histograms of dt and work time, 1 us bins; the last bin holds
// everything above.
constexpr int HIST_BINS = 20000;
uint32_t g_hist_dt[HIST_BINS];
uint32_t g_hist_run[HIST_BINS];
// Worst values so far, in seconds; plain floats suffice because print_stats runs in the same
// thread as the loop that writes them.
float g_max_dt, g_max_run;
std::atomic<uint64_t> g_cycles{0}, g_skipped{0}, g_reports{0};

void hist_add(uint32_t (&hist)[HIST_BINS], float seconds) {
    float us = seconds * 1e6f;
    // The upper limit is tested while the value is still a float, because converting an oversized
    // float to int is undefined. For example 2000.4 us goes to bin 2000, and 19999 us or more to
    // the last bin.
    int bin = us >= static_cast<float>(HIST_BINS - 1) ? HIST_BINS - 1
              : us > 0.0f                             ? static_cast<int>(us)
                                                      : 0;
    hist[bin]++;
}

double hist_quantile(const uint32_t (&hist)[HIST_BINS], uint64_t total, double q) {
    if (total == 0) return 0.0;
    // Rank of the wanted sample, counted from 1: with 100 samples and q 0.99, 0.99 * 99 truncates
    // to 98, so the 99th smallest is taken.
    uint64_t want = static_cast<uint64_t>(q * static_cast<double>(total - 1)) + 1;
    uint64_t seen = 0;
    for (int i = 0; i < HIST_BINS; i++) {
        seen += hist[i];
        if (seen >= want) return i / 1000.0;  // ms
    }
    return (HIST_BINS - 1) / 1000.0;
}

void print_stats(double t) {
    uint64_t n = g_cycles.load();
    console_debugf(MOD_MAIN,
                   "loop t:%.3f n:%llu skip:%llu late:%llu dt p50:%.3f p99:%.3f max:%.3f "
                   "run p50:%.3f p99:%.3f max:%.3f\r\n",
                   t, static_cast<unsigned long long>(n),
                   static_cast<unsigned long long>(g_skipped.load()),
                   static_cast<unsigned long long>(g_reports.load()),
                   hist_quantile(g_hist_dt, n, 0.5), hist_quantile(g_hist_dt, n, 0.99),
                   static_cast<double>(g_max_dt) * 1000.0, hist_quantile(g_hist_run, n, 0.5),
                   hist_quantile(g_hist_run, n, 0.99), static_cast<double>(g_max_run) * 1000.0);
}

}  // namespace

void system_set_run(int value) {
    g_run.store(static_cast<uint8_t>(value));
    console_infof(MOD_SYS, "system_set_run:%d\r\n", value);
}

int system_get_run() {
    return g_run.load();
}

void system_run_start() {
    g_run.store(1);
}

float loop_timer_elapsed(LoopTimer *timer, int reset) {
    struct timespec now;
    board_clock_now(&now);
    // Nanoseconds are scaled in double and narrowed to float only at the end, which keeps short
    // intervals accurate.
    float dt = static_cast<float>(static_cast<double>(common::ts_diff_ns(now, timer->mark)) * 1e-9);
    if (reset) timer->mark = now;
    return dt;
}

int platform_create_thread(const char *name, int priority, int stack_size, void *(*entry)(void *),
                           void *arg, int policy) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) {
        console_infof(MOD_HAL, "platform_create_thread: failed to init thread attrs\r\n");
        return rc;
    }
    // Without explicit scheduling the new thread would inherit its creator's policy and priority,
    // and the values set below would be ignored.
    rc = pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    if (rc != 0) console_infof(MOD_HAL, "platform_create_thread: failed to set inherit sched\r\n");
    rc = pthread_attr_setschedpolicy(&attr, policy);
    if (rc != 0) console_infof(MOD_HAL, "platform_create_thread: failed to set sched policy\r\n");
    rc = pthread_attr_setstacksize(&attr, static_cast<size_t>(stack_size));
    if (rc != 0) {
        printf("platform_create_thread: failed to set stack size");
        pthread_attr_destroy(&attr);
        return rc;
    }
    if (policy != 0) {
        struct sched_param sp = {};
        sp.sched_priority = priority;
        rc = pthread_attr_setschedparam(&attr, &sp);
        if (rc != 0)
            console_infof(MOD_HAL, "platform_create_thread: failed to set sched param\r\n");
    }
    pthread_t tid;
    rc = pthread_create(&tid, &attr, entry, arg);
    pthread_attr_destroy(&attr);
    // The retry passes no attributes, so it gives up the requested stack size as well as the
    // policy and priority.
    if (rc == EPERM) {
        console_infof(MOD_HAL, "warning: unable to start\r\n");
        rc = pthread_create(&tid, nullptr, entry, arg);
        if (rc != 0) {
            console_infof(MOD_HAL, "platform_create_thread: failed to create thread\r\n");
            return -rc;
        }
    }
    if (rc != 0) return rc;
    pthread_setname_np(tid, name);
    return 0;
}

bool loop_runs_updates(float dt) {
    return dt < LOOP_SKIP_DT_S;
}

// Sleep is the part of 2 ms that the work left over: a run of 0.7 ms gives about 1300 us. A run
// above the period always takes the report branch, so the subtraction cannot yield a negative
// count of microseconds.
LoopPlan loop_plan(float dt, float run) {
    LoopPlan plan;
    plan.report = run > LOOP_PERIOD_S || dt > LOOP_LATE_DT_S;
    // After a report the cycle counts as 1.5 ms of work: a 500 us sleep.
    double work = plan.report ? 0.0015 : static_cast<double>(run);
    plan.sleep_us = static_cast<unsigned>((0.002 - work) * 1000.0 * 1000.0);
    return plan;
}

LoopStats loop_stats() {
    return LoopStats{g_cycles.load(), g_skipped.load(), g_reports.load()};
}

void *pilot_main_loop(void *) {
    console_infof(MOD_MAIN, "pilot main:\r\n");
    LoopTimer timer;
    loop_timer_elapsed(&timer, 1);
    // Sleeping one period before the first cycle gives it a dt near 2 ms instead of almost zero.
    bool clock_ok = board_clock_loop_sleep_us(2000);
    double next_stats = board_clock_seconds() + 1.0;
    while (clock_ok && system_get_run()) {
        float dt = loop_timer_elapsed(&timer, 1);
        if (loop_runs_updates(dt))
            modules_update_all(dt);
        else
            g_skipped.fetch_add(1, std::memory_order_relaxed);
        // The mark stays where the cycle began, so this is the work time alone, and the next dt
        // still spans work plus sleep.
        float run = loop_timer_elapsed(&timer, 0);
        LoopPlan plan = loop_plan(dt, run);
        g_cycles.fetch_add(1, std::memory_order_relaxed);
        hist_add(g_hist_dt, dt);
        hist_add(g_hist_run, run);
        if (dt > g_max_dt) g_max_dt = dt;
        if (run > g_max_run) g_max_run = run;
        if (plan.report) {
            g_reports.fetch_add(1, std::memory_order_relaxed);
            console_errf(MOD_MAIN, "run:%3.3fms,dt:%3.3fms\r\n", static_cast<double>(run * 1000.0f),
                         static_cast<double>(dt * 1000.0f));
            // Moves the mark past the work and the message, so the next dt covers little more than
            // the shortened sleep.
            loop_timer_elapsed(&timer, 1);
        }
        if (console_debug_enabled(MOD_MAIN)) {
            double t = board_clock_seconds();
            if (t >= next_stats) {
                print_stats(t);
                next_stats = t + 1.0;
            }
        }
        clock_ok = board_clock_loop_sleep_us(plan.sleep_us);
    }
    // The first thread waits on the run flag, so a clock failure must clear it too or the process
    // would not end.
    if (!clock_ok) system_set_run(0);
    board_clock_release();
    modules_exit_all();
    return nullptr;
}
