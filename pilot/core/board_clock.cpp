/*
 * Reads and sleeps branch on g_page: null means the machine's own clock, otherwise time comes from
 * a page shared with the simulator process. The loop's sleep publishes a wake time, raises
 * `request` and blocks until `granted` holds the same number; other threads lower a shared wake
 * time and wait for `tick` to change. Both waits time out each second to see whether the simulator
 * still lives. board_clock_init has to run before other threads use the clock, because g_page is a
 * plain pointer.
 */
#include "core/board_clock.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "common/deadline.h"
#include "core/clock_page.h"
#include "core/console.h"

namespace {

clock_page::Page *g_page = nullptr;

// How long a sleeper waits on the page before it looks whether the
// simulator is still there.
constexpr long kCheckNs = 1000000000L;

// The kernel sleeps only while the word still equals `seen`, so a change made just before the call
// is not missed. It also returns on a timeout or a signal, so callers look at the page again. The
// futex is not a private one, because the waker is another process.
void wait_word(std::atomic<uint32_t> *word, uint32_t seen, long timeout_ns) {
    const struct timespec ts = common::ts_from_ns(timeout_ns);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void wake_word(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 0x7fffffff, nullptr, nullptr,
            0);
}

// Signal 0 only probes the pid. Just ESRCH counts as gone: EPERM would mean that the process
// exists. A pid of 0 is skipped, since kill would then address the caller's own process group.
bool simulator_gone() {
    if (g_page->sim_state.load() == clock_page::kSimEnded) return true;
    pid_t pid = g_page->sim_pid;
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

int64_t wall_ns() {
    return common::ts_to_ns(common::clock_now());
}

void wall_sleep_ns(long long ns) {
    if (ns <= 0) return;
    struct timespec ts = common::ts_from_ns(ns);
    // After a signal nanosleep leaves the remaining time in ts, so the retry does not start the
    // full sleep again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool map_page(const char *path) {
    int fd = open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    void *mem = MAP_FAILED;
    // The size is checked before mapping because touching a page beyond the end of the file raises
    // SIGBUS.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size >= static_cast<off_t>(sizeof(clock_page::Page)))
        mem = mmap(nullptr, clock_page::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (mem == MAP_FAILED) return false;
    clock_page::Page *page = static_cast<clock_page::Page *>(mem);
    if (page->magic != clock_page::kMagic || page->version != clock_page::kVersion) {
        munmap(mem, clock_page::kSize);
        return false;
    }
    g_page = page;
    return true;
}

}  // namespace

void board_clock_init() {
    const char *path = getenv(clock_page::kEnv);
    if (!path) return;
    if (!map_page(path)) {
        console_errf(MOD_MAIN, "clock: no page in %s\r\n", clock_page::kEnv);
        return;
    }
    console_infof(MOD_MAIN, "clock: simulated\r\n");
}

bool board_clock_simulated() {
    return g_page != nullptr;
}

void board_clock_now(struct timespec *now) {
    if (!g_page) {
        clock_gettime(CLOCK_MONOTONIC, now);
        return;
    }
    *now = common::ts_from_ns(g_page->now_ns.load());
}

double board_clock_seconds() {
    struct timespec ts;
    board_clock_now(&ts);
    return common::ts_to_seconds(ts);
}

bool board_clock_loop_sleep_us(unsigned us) {
    if (!g_page || g_page->loop_state.load() == clock_page::kLoopReleased) {
        usleep(us);
        return true;
    }
    g_page->loop_state.store(clock_page::kLoopLockstep);
    // The wake time is stored before `request` is raised, so whoever sees the new number also sees
    // its time. At now_ns 10000000, a sleep of 2000 us asks for 12000000.
    g_page->wake_ns.store(g_page->now_ns.load() + static_cast<int64_t>(us) * 1000);
    g_page->request_wall_ns.store(wall_ns());
    uint32_t mine = g_page->request.fetch_add(1) + 1;
    wake_word(&g_page->request);
    for (;;) {
        uint32_t granted = g_page->granted.load();
        if (granted == mine) {
            g_page->woke_wall_ns.store(wall_ns());
            return true;
        }
        wait_word(&g_page->granted, granted, kCheckNs);
        // A grant that arrived during the wait wins over a simulator that ended right after it.
        if (g_page->granted.load() != mine && simulator_gone()) {
            // Nobody will ever grant it: stop as on a stop command.
            console_errf(MOD_MAIN, "clock: the simulator is gone\r\n");
            board_clock_release();
            return false;
        }
    }
}

void board_clock_sleep_us(unsigned long us) {
    if (!g_page) {
        wall_sleep_ns(static_cast<long long>(us) * 1000);
        return;
    }
    const int64_t wake = g_page->now_ns.load() + static_cast<int64_t>(us) * 1000;
    for (;;) {
        // Read before the clock is checked: a bump after this load makes the wait below return at
        // once.
        uint32_t tick = g_page->tick.load();
        // Ask to be woken at `wake` (the earliest of all sleepers counts),
        // then look at the clock: the simulator sets the clock before it
        // reads the wake time, so one of the two sees the other.
        int64_t asked = g_page->sleeper_wake_ns.load();
        // Only ever lowers the word. With 50 stored and a wake of 30 it becomes 30; if another
        // thread stores 20 first, the failed exchange reloads `asked` and the loop ends.
        while (wake < asked && !g_page->sleeper_wake_ns.compare_exchange_weak(asked, wake)) {
        }
        int64_t now = g_page->now_ns.load();
        if (now >= wake) return;
        if (g_page->loop_state.load() == clock_page::kLoopReleased || simulator_gone()) {
            wall_sleep_ns(wake - now);
            return;
        }
        wait_word(&g_page->tick, tick, kCheckNs);
    }
}

void board_clock_release() {
    if (!g_page) return;
    // Set before `tick` is bumped, so a sleeper woken by it finds the released state and sleeps
    // the rest on the wall clock.
    g_page->loop_state.store(clock_page::kLoopReleased);
    g_page->tick.fetch_add(1);
    wake_word(&g_page->tick);
    wake_word(&g_page->request);
}
