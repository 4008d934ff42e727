// Shared helpers of the simulator; see simutil.h.
#include "simutil.h"

#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>

#include "common/deadline.h"

namespace sim {

namespace {
// Gives the simulator's threads shared console output, board paths, clocks and thread starting.
// say() builds its line in a local buffer and hands it to out_line(), which holds one mutex across
// write and flush so that lines stay whole. g_root has no lock, so board_set_root() has to run
// before other threads build paths; simulated time is an atomic and may be read while another
// thread sets it. Periodic loops own a timespec deadline that sleep_until() advances and
// catch_up() moves to the present after a stall.
pthread_mutex_t g_out_lock = PTHREAD_MUTEX_INITIALIZER;
std::string g_root;
}  // namespace

void out_line(const char *text, size_t n) {
    pthread_mutex_lock(&g_out_lock);
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    pthread_mutex_unlock(&g_out_lock);
}

void say(const char *fmt, ...) {
    char buf[512];
    int n = std::snprintf(buf, sizeof(buf), "[sim] ");
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(buf + n, sizeof(buf) - n - 1, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the whole text would have had: a 600-character message makes n
    // 606, which is cut to 510, the place right after the 504 characters that fitted. The newline
    // may overwrite the terminator because out_line() takes a length.
    n = std::min<int>(n, sizeof(buf) - 2);
    buf[n++] = '\n';
    out_line(buf, n);
}

void board_set_root(const std::string &root) {
    g_root = root;
}

const std::string &board_root() {
    return g_root;
}

std::string board_path(const char *path) {
    return g_root + path;
}

bool make_dirs(const std::string &path) {
    // Starting at 1 keeps a leading slash from giving an empty name: "/a/b" makes "/a", then
    // "/a/b".
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

bool place_link(const char *board, const std::string &target) {
    const std::string p = board_path(board);
    // symlink() fails when the name is taken, so the old entry goes first. A missing entry is
    // fine, which is why the result of unlink() is not checked.
    unlink(p.c_str());
    return symlink(target.c_str(), p.c_str()) == 0;
}

namespace {
std::atomic<double> g_sim_time{0.0};
}

void sim_time_set(double t) {
    g_sim_time.store(t);
}

double sim_time() {
    return g_sim_time.load();
}

double now_mono() {
    return common::clock_seconds();
}

// Steps from the previous deadline, not from the present, so a late wake-up does not shift later
// periods. The deadline is absolute, so a sleep broken by a signal simply resumes towards the same
// moment.
void sleep_until(timespec *next, long period_ns) {
    *next = common::ts_add_ns(*next, period_ns);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr) == EINTR) {
    }
}

void catch_up(timespec *next, long limit_ns) {
    const timespec now = common::clock_now();
    // Without this, every missed period would make sleep_until() return at once and the loop would
    // run a burst of late steps.
    if (common::ts_diff_ns(now, *next) > limit_ns) *next = now;
}

bool start_thread(pthread_t *t, void *(*fn)(void *), int rt_priority, const char *name,
                  bool *realtime) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Stays -1 when no priority is asked for, which leads to the plain pthread_create() below and
    // reports `realtime` as false.
    int rc = -1;
    if (rt_priority > 0) {
        sched_param sp{};
        sp.sched_priority = rt_priority;
        // By default a new thread inherits its creator's scheduling and the policy and priority
        // set here would be ignored.
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
        rc = pthread_create(t, &attr, fn, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (realtime) *realtime = rc == 0;
    if (rc != 0) rc = pthread_create(t, nullptr, fn, nullptr);
    if (rc == 0) pthread_setname_np(*t, name);
    return rc == 0;
}

}  // namespace sim
