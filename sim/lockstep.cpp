// The simulator's side of the clock page; see lockstep.h.
#include "lockstep.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "common/deadline.h"
#include "core/clock_page.h"

namespace sim {

namespace {

// Null until lockstep_create succeeds and again after lockstep_destroy. The wait and grant
// functions use it unchecked.
clock_page::Page *g_page = nullptr;
std::string g_path;
uint32_t g_seen = 0;  // the last request taken

// What the handshake costs, in wall time: 1 us bins, the last holds the rest.
constexpr int kBins = 20000;
uint32_t g_hist[kBins];
uint64_t g_cycles = 0;
// Wall-time sums in microseconds, split by count_cycle and divided by the cycle count in the
// report.
double g_pilot_us = 0, g_sim_us = 0, g_hand_us = 0;
int64_t g_first_wall = 0, g_last_wall = 0, g_first_sim = 0, g_last_sim = 0;
int64_t g_woke_stepper = 0;  // when the stepper took the last request

int64_t wall_ns() {
    return common::ts_to_ns(common::clock_now());
}

// Books the cycle that ends with the request just seen. With the previous request taken at 100 us,
// granted at 130, the pilot awake at 135, its next request at 185 and seen at 191, the simulator
// gets 30, the pilot 50 and the handshake 5 + 6 = 11.
void count_cycle(int64_t now) {
    const int64_t req = g_page->request_wall_ns.load();
    const int64_t grant = g_page->grant_wall_ns.load();
    const int64_t woke = g_page->woke_wall_ns.load();
    if (grant == 0 || woke < grant || req < woke) return;  // the first request
    const double hand = static_cast<double>((woke - grant) + (now - req)) * 1e-3;
    g_hist[std::min<int64_t>(kBins - 1, static_cast<int64_t>(hand))]++;
    g_hand_us += hand;
    g_pilot_us += static_cast<double>(req - woke) * 1e-3;
    // Still the time of the previous request here, because lockstep_wait updates it after this
    // call.
    g_sim_us += static_cast<double>(grant - g_woke_stepper) * 1e-3;
    g_cycles++;
}

// Walks the bins up to the wanted rank: with 100 cycles, 0.5 gives the 50th smallest and 0.99 the
// 99th. Needs at least one cycle, as g_cycles - 1 would wrap at zero.
int quantile_us(double q) {
    const uint64_t want = static_cast<uint64_t>(q * static_cast<double>(g_cycles - 1)) + 1;
    uint64_t seen = 0;
    for (int i = 0; i < kBins; i++) {
        seen += g_hist[i];
        if (seen >= want) return i;
    }
    return kBins - 1;
}

void wait_word(std::atomic<uint32_t> *word, uint32_t seen, long timeout_ns) {
    const timespec ts = common::ts_from_ns(timeout_ns);
    // The kernel sleeps only if the word still equals seen, so a change made just before the call
    // is not missed. The plain, non-private futex operation is needed because the page is shared
    // between processes. Signals can end the wait early, so callers must look again.
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void wake_word(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 0x7fffffff, nullptr, nullptr,
            0);
}

}  // namespace

bool lockstep_create(const std::string &path, std::string *error) {
    // Removes a leftover page so that O_EXCL can succeed; a process that still maps the old file
    // keeps its own separate copy.
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, clock_page::kSize) != 0) {
        *error = "cannot create the clock page " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    void *mem = mmap(nullptr, clock_page::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // The mapping stays valid without the descriptor.
    close(fd);
    if (mem == MAP_FAILED) {
        *error = "cannot map the clock page " + path + ": " + std::strerror(errno);
        unlink(path.c_str());
        return false;
    }
    std::memset(mem, 0, clock_page::kSize);
    g_page = static_cast<clock_page::Page *>(mem);
    g_page->sim_pid = getpid();
    g_page->version = clock_page::kVersion;
    g_page->sim_state.store(clock_page::kSimRunning);
    g_page->now_ns.store(0);
    // INT64_MAX stands for no sleeper, so lockstep_grant's comparison does not fire.
    g_page->sleeper_wake_ns.store(INT64_MAX);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    g_page->magic = clock_page::kMagic;  // last: the page is whole
    g_path = path;
    g_seen = 0;
    return true;
}

const std::string &lockstep_path() {
    return g_path;
}

bool lockstep_active() {
    return g_page != nullptr;
}

// Looks, sleeps at most once, and looks again, so an early wake-up without news also returns
// Timeout. A pending request wins over a released loop, and *wake_ns is written only for Request.
LockstepWait lockstep_wait(long timeout_ns, int64_t *wake_ns) {
    for (int round = 0; round < 2; round++) {
        const uint32_t req = g_page->request.load();
        if (req != g_seen) {
            const int64_t now = wall_ns();
            count_cycle(now);
            g_woke_stepper = now;
            g_seen = req;
            *wake_ns = g_page->wake_ns.load();
            return LockstepWait::Request;
        }
        if (g_page->loop_state.load() == clock_page::kLoopReleased) return LockstepWait::Released;
        if (round == 0) wait_word(&g_page->request, req, timeout_ns);
    }
    return LockstepWait::Timeout;
}

void lockstep_grant(int64_t now_ns) {
    const int64_t wall = wall_ns();
    if (g_first_wall == 0) {
        g_first_wall = wall;
        g_first_sim = now_ns;
    }
    g_last_wall = wall;
    g_last_sim = now_ns;
    g_page->grant_wall_ns.store(wall);
    // The new time goes in before granted changes, so whoever sees the grant also sees its time.
    g_page->now_ns.store(now_ns);
    if (now_ns >= g_page->sleeper_wake_ns.load()) {
        // Cleared before the wake, so a deadline stored by a sleeper after waking is not
        // overwritten.
        g_page->sleeper_wake_ns.store(INT64_MAX);
        g_page->tick.fetch_add(1);
        wake_word(&g_page->tick);
    }
    // Answers with the number of the request last taken, which ties the grant to that request.
    g_page->granted.store(g_seen);
    wake_word(&g_page->granted);
}

std::string lockstep_report() {
    // Also keeps the divisions and quantile_us below away from zero.
    if (g_cycles == 0 || g_last_wall <= g_first_wall) return "";
    const double wall = static_cast<double>(g_last_wall - g_first_wall) * 1e-9;
    const double simulated = static_cast<double>(g_last_sim - g_first_sim) * 1e-9;
    const double n = static_cast<double>(g_cycles);
    char buf[320];
    std::snprintf(buf, sizeof(buf),
                  "lockstep: %llu cycles, %.3f s simulated in %.3f s wall (%.1fx); per cycle "
                  "%.1f us wall: pilot %.1f, simulator %.1f, handshake %.1f (p50 %d us, p99 %d "
                  "us)",
                  static_cast<unsigned long long>(g_cycles), simulated, wall, simulated / wall,
                  wall * 1e6 / n, g_pilot_us / n, g_sim_us / n, g_hand_us / n, quantile_us(0.5),
                  quantile_us(0.99));
    return buf;
}

bool lockstep_started() {
    // Relies on request numbers starting from the page's initial 0, so a non-zero value means one
    // was taken.
    return g_page && g_seen != 0;
}

// The state is stored before the wakes so that woken processes find it. Raising tick also stops a
// sleeper that was about to wait on the old value. The page stays mapped until lockstep_destroy.
void lockstep_end() {
    if (!g_page) return;
    g_page->sim_state.store(clock_page::kSimEnded);
    g_page->tick.fetch_add(1);
    wake_word(&g_page->tick);
    wake_word(&g_page->granted);
}

void lockstep_destroy() {
    if (!g_page) return;
    munmap(g_page, clock_page::kSize);
    g_page = nullptr;
    // Removes just the name; other processes that have the page mapped can go on reading it.
    unlink(g_path.c_str());
    g_path.clear();
}

}  // namespace sim
