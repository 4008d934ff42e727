// The simulator's side of the clock page; see lockstep.h.
#include "lockstep.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/clock_page.h"

namespace sim {

namespace {

clock_page::Page *g_page = nullptr;
std::string g_path;
uint32_t g_seen = 0;  // the last request taken

void wait_word(std::atomic<uint32_t> *word, uint32_t seen, long timeout_ns) {
    timespec ts;
    ts.tv_sec = timeout_ns / 1000000000L;
    ts.tv_nsec = timeout_ns % 1000000000L;
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAIT, seen, &ts, nullptr, 0);
}

void wake_word(std::atomic<uint32_t> *word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(word), FUTEX_WAKE, 0x7fffffff, nullptr, nullptr,
            0);
}

}  // namespace

bool lockstep_create(const std::string &path, std::string *error) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ftruncate(fd, clock_page::kSize) != 0) {
        *error = "cannot create the clock page " + path + ": " + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    void *mem = mmap(nullptr, clock_page::kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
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

LockstepWait lockstep_wait(long timeout_ns, int64_t *wake_ns) {
    for (int round = 0; round < 2; round++) {
        const uint32_t req = g_page->request.load();
        if (req != g_seen) {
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
    g_page->now_ns.store(now_ns);
    g_page->tick.fetch_add(1);
    wake_word(&g_page->tick);
    g_page->granted.store(g_seen);
    wake_word(&g_page->granted);
}

bool lockstep_started() {
    return g_page && g_seen != 0;
}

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
    unlink(g_path.c_str());
    g_path.clear();
}

}  // namespace sim
