// The clock page: one small file under the board root that the simulator
// creates and maps, and that pilot maps when DRONE_SIM_CLOCK names it. It
// carries the simulated monotonic time and the handshake of the main loop
// with the simulator. Every waiting side waits on a futex of this page; no
// side spins.
//
// The handshake, one per cycle of pilot-main:
//   pilot-main  writes wake_ns (the time it wants to sleep until), bumps
//               `request` and wakes it, then waits until `granted` equals
//               the request it made;
//   simulator   waits on `request`, advances its world to wake_ns, delivers
//               every input due by then, stores now_ns = wake_ns, bumps
//               `tick` when a sleeping thread's wake time (sleeper_wake_ns)
//               has come (waking pilot's other sleeping threads), stores
//               `granted` = request and wakes it.
// The clock stands still while pilot-main runs its cycle.
#pragma once

#include <atomic>
#include <cstdint>

namespace clock_page {

constexpr uint32_t kMagic = 0x4b4c4353u;  // "SCLK"
constexpr uint32_t kVersion = 1;
constexpr const char *kEnv = "DRONE_SIM_CLOCK";

// What pilot's loop is doing with the page.
enum LoopState : uint32_t {
    kLoopNotStarted = 0,
    kLoopLockstep = 1,
    kLoopReleased = 2,  // the loop ended: pilot's sleeps follow the wall clock again
};

// What the simulator is doing.
enum SimState : uint32_t {
    kSimRunning = 1,
    kSimEnded = 2,  // no more grants will come
};

struct alignas(64) Page {
    uint32_t magic;
    uint32_t version;
    int32_t sim_pid;
    uint32_t reserved0;
    std::atomic<int64_t> now_ns;   // simulated CLOCK_MONOTONIC, from 0
    std::atomic<int64_t> wake_ns;  // what pilot-main asked to sleep until
    std::atomic<uint32_t> request;
    std::atomic<uint32_t> granted;
    std::atomic<uint32_t> tick;
    std::atomic<uint32_t> loop_state;
    std::atomic<uint32_t> sim_state;
    uint32_t reserved1;
    // Wall-clock stamps (CLOCK_MONOTONIC, ns) of the handshake, for the
    // simulator's figures of what lockstep costs: when pilot-main asked,
    // when the simulator granted, and when pilot-main woke from the grant.
    std::atomic<int64_t> request_wall_ns;
    std::atomic<int64_t> grant_wall_ns;
    std::atomic<int64_t> woke_wall_ns;
    // The earliest wake time of pilot's other sleeping threads: the simulator
    // bumps `tick` (and wakes them) only once the clock has reached it.
    std::atomic<int64_t> sleeper_wake_ns;
};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the page needs lock-free 64-bit words");
static_assert(std::atomic<uint32_t>::is_always_lock_free, "the page needs lock-free words");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "futex words are 32 bits");

constexpr unsigned long kSize = 4096;

}  // namespace clock_page
