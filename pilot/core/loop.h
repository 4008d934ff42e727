// Threads, run flag and the 500 Hz main loop of pilot.
#pragma once

#include <cstdint>
#include <ctime>

// Run flag: 1 while the system runs. The main loop and the first thread
// end when it drops.
void system_set_run(int value);
int system_get_run();
// Sets the flag without the message (system-state init).
void system_run_start();

// Monotonic mark; loop_timer_elapsed returns the seconds since the mark and
// with `reset` non-zero moves the mark to now.
struct LoopTimer {
    struct timespec mark;
};
float loop_timer_elapsed(LoopTimer *timer, int reset);

// Creates a thread with the given real-time policy (1 = FIFO) and
// priority, named `name`; falls back to default attributes when the
// process may not use real-time scheduling. 0 on success, else an error
// number.
int platform_create_thread(const char *name, int priority, int stack_size, void *(*entry)(void *),
                           void *arg, int policy);

// What one cycle does after its updates: whether the cycle is reported as
// late and how long to sleep.
struct LoopPlan {
    bool report;
    unsigned sleep_us;
};
constexpr float LOOP_PERIOD_S = 0.002f;
constexpr float LOOP_LATE_DT_S = 0.003f;
constexpr float LOOP_SKIP_DT_S = 0.3f;  // a dt this large skips the updates
LoopPlan loop_plan(float dt, float run);
bool loop_runs_updates(float dt);

// Entry of the thread "pilot-main".
void *pilot_main_loop(void *arg);

// Loop statistics since the start (printed each second with DEBUG MAIN).
struct LoopStats {
    uint64_t cycles;
    uint64_t skipped;
    uint64_t reports;
};
LoopStats loop_stats();
