// Deadline arithmetic on timespec, written once.
//
// Times are normalised (0 <= tv_nsec < 1e9). Additions saturate at the ends
// of time_t instead of wrapping (time_t is 32 bits on the board), so a long
// timeout becomes "far away", never "already passed". Functions that read a
// clock take it as their last argument, CLOCK_MONOTONIC unless another is
// passed (sem_timedwait and pthread_timedjoin_np need CLOCK_REALTIME).
//
//   timespec until = common::deadline_in_ms(timeout_ms);
//   while (!ready && rc == 0) rc = pthread_cond_timedwait(&cond, &lock, &until);
#pragma once

#include <time.h>

#include <cstdint>

namespace common {

constexpr int64_t kNsPerSec = 1000000000;

timespec clock_now(clockid_t clock = CLOCK_MONOTONIC);

// t + ns (ns may be negative), normalised and saturating.
timespec ts_add_ns(timespec t, int64_t ns);
timespec ts_add_ms(timespec t, int64_t ms);

// The clock's now plus ms.
timespec deadline_in_ms(int64_t ms, clockid_t clock = CLOCK_MONOTONIC);

// -1, 0 or 1 as a is before, equal to or after b.
int ts_compare(const timespec &a, const timespec &b);

// a - b in nanoseconds (saturating at the ends of int64_t).
int64_t ts_diff_ns(const timespec &a, const timespec &b);

// Conversions (ts_to_ns saturates; ts_from_ns accepts negative values).
int64_t ts_to_ns(const timespec &t);
timespec ts_from_ns(int64_t ns);
double ts_to_seconds(const timespec &t);

// Seconds of the clock as a double (for statistics and rates).
double clock_seconds(clockid_t clock = CLOCK_MONOTONIC);

// Milliseconds until the deadline on the clock, rounded up, 0 once passed.
int64_t ms_left(const timespec &deadline, clockid_t clock = CLOCK_MONOTONIC);

// True once the clock has reached the deadline.
bool deadline_passed(const timespec &deadline, clockid_t clock = CLOCK_MONOTONIC);

}  // namespace common
