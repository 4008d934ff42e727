// Small helpers every part of the simulator shares: its console lines, the
// board paths under DRONE_ROOT, the monotonic clock and its periodic timers,
// and threads at a real-time priority.
#pragma once

#include <pthread.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

// One line of the simulator's own ("[sim] ...") and the relayed programs'
// output; lines never interleave.
void out_line(const char *text, size_t n);
__attribute__((format(printf, 1, 2))) void say(const char *fmt, ...);

// Board paths ("/dev/ttyS2") live under the root given once at start.
void board_set_root(const std::string &root);
const std::string &board_root();
std::string board_path(const char *path);
bool make_dirs(const std::string &path);
// Puts a symbolic link at a board path, replacing what the root had there.
bool place_link(const char *board, const std::string &target);

double now_mono();
// Simulated time (seconds), as the stepper last set it; relayed lines carry it.
void sim_time_set(double t);
double sim_time();
// Absolute periodic sleep; catch_up resynchronises a timer that fell more
// than `limit_ns` behind (the machine stalled).
void sleep_until(timespec *next, long period_ns);
void catch_up(timespec *next, long limit_ns);

// Starts a thread at SCHED_FIFO `rt_priority` (0: normal), falling back to
// normal scheduling when real-time is not allowed; `realtime` tells which.
bool start_thread(pthread_t *t, void *(*fn)(void *), int rt_priority, const char *name,
                  bool *realtime);

}  // namespace sim
