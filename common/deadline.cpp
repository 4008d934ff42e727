/*
 * Computes deadlines and time differences on timespec without wrapping. Additions all end in
 * ts_add_ns and differences in ts_diff_ns, so the overflow rules live in those two places, apart
 * from the scaling check in ts_add_ms. The clock functions read the time once and pass it on to
 * them.
 */
#include "common/deadline.h"

#include <limits>

namespace common {

namespace {

constexpr time_t kTimeMax = std::numeric_limits<time_t>::max();
constexpr time_t kTimeMin = std::numeric_limits<time_t>::min();

// Both results are normalised and are the extremes that ts_compare can meet, so a saturated time
// still orders correctly.
timespec saturated(bool high) {
    timespec t;
    t.tv_sec = high ? kTimeMax : kTimeMin;
    t.tv_nsec = high ? static_cast<long>(kNsPerSec - 1) : 0;
    return t;
}

}  // namespace

timespec clock_now(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t;
}

timespec ts_add_ns(timespec t, int64_t ns) {
    // Split into whole seconds and a non-negative remainder first, so that
    // nothing below can overflow.
    int64_t sec = ns / kNsPerSec;
    int64_t rem = ns % kNsPerSec;
    // Division truncates towards zero, so -1 ns first gives 0 s and -1 ns; this turns it into -1 s
    // and 999999999 ns.
    if (rem < 0) {
        rem += kNsPerSec;
        sec -= 1;
    }
    int64_t nsec = static_cast<int64_t>(t.tv_nsec) + rem;
    // Both parts are below one second for a normalised t, so a single carry is enough.
    if (nsec >= kNsPerSec) {
        nsec -= kNsPerSec;
        sec += 1;
    }
    const int64_t base = static_cast<int64_t>(t.tv_sec);
    int64_t total;
    // The sum overflows only when both terms have the same sign, so the sign of sec tells which
    // end was passed.
    if (__builtin_add_overflow(base, sec, &total)) return saturated(sec > 0);
    if (total > static_cast<int64_t>(kTimeMax)) return saturated(true);
    if (total < static_cast<int64_t>(kTimeMin)) return saturated(false);
    timespec out;
    out.tv_sec = static_cast<time_t>(total);
    out.tv_nsec = static_cast<long>(nsec);
    return out;
}

timespec ts_add_ms(timespec t, int64_t ms) {
    // Checked before the multiplication, which would itself overflow for such values.
    if (ms > std::numeric_limits<int64_t>::max() / 1000000) return saturated(true);
    if (ms < std::numeric_limits<int64_t>::min() / 1000000) return saturated(false);
    return ts_add_ns(t, ms * 1000000);
}

timespec deadline_in_ms(int64_t ms, clockid_t clock) {
    return ts_add_ms(clock_now(clock), ms);
}

int ts_compare(const timespec &a, const timespec &b) {
    if (a.tv_sec != b.tv_sec) return a.tv_sec < b.tv_sec ? -1 : 1;
    if (a.tv_nsec != b.tv_nsec) return a.tv_nsec < b.tv_nsec ? -1 : 1;
    return 0;
}

int64_t ts_diff_ns(const timespec &a, const timespec &b) {
    const int64_t dsec = static_cast<int64_t>(a.tv_sec) - static_cast<int64_t>(b.tv_sec);
    const int64_t dnsec = static_cast<int64_t>(a.tv_nsec) - static_cast<int64_t>(b.tv_nsec);
    int64_t scaled, out;
    // Overflow takes billions of seconds, so the sign of dsec alone decides the end.
    if (__builtin_mul_overflow(dsec, kNsPerSec, &scaled) ||
        __builtin_add_overflow(scaled, dnsec, &out))
        return dsec > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return out;
}

int64_t ts_to_ns(const timespec &t) {
    timespec zero{};
    return ts_diff_ns(t, zero);
}

timespec ts_from_ns(int64_t ns) {
    timespec zero{};
    return ts_add_ns(zero, ns);
}

double ts_to_seconds(const timespec &t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double clock_seconds(clockid_t clock) {
    return ts_to_seconds(clock_now(clock));
}

int64_t ms_left(const timespec &deadline, clockid_t clock) {
    const int64_t ns = ts_diff_ns(deadline, clock_now(clock));
    if (ns <= 0) return 0;
    // Rounding up keeps a wait from getting 0 while time remains: 1 ns left gives 1 ms, and
    // 1500000 ns gives 2 ms.
    return ns / 1000000 + (ns % 1000000 != 0 ? 1 : 0);
}

bool deadline_passed(const timespec &deadline, clockid_t clock) {
    const timespec now = clock_now(clock);
    return ts_compare(now, deadline) >= 0;
}

}  // namespace common
