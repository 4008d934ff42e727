#include "sensing/hal_stm8s.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "common/deadline.h"
#include "core/board.h"
#include "core/console.h"
#include "sensing/hal_dev.h"
#include "sensing/mathlib.h"

namespace {

const char *const STM8S_NODE = "/dev/STM8s";
int fd = -1;
uint8_t aux_duty;

// Prepared at open so the fatal-signal handler only makes system calls.
BoardPath err_path;

size_t put_text(char *dst, size_t at, size_t cap, const char *s) {
    while (*s && at + 1 < cap) dst[at++] = *s++;
    return at;
}

// Every driver write runs between these marks. The fatal-signal handler
// raises `stopping` first, then waits for a write that another thread has
// in progress, so its zero frame is the last frame the device receives.
std::atomic<int> writer_tid{0};
std::atomic<int> stopping{0};
thread_local int own_tid = 0;

int this_tid() {
    if (own_tid == 0) own_tid = static_cast<int>(syscall(SYS_gettid));
    return own_tid;
}

int guarded_write(const uint8_t *frame, size_t n) {
    if (fd < 0) return 0;
    writer_tid.store(this_tid());
    int ok = 0;
    if (!stopping.load()) ok = write(fd, frame, n) == static_cast<ssize_t>(n) ? 1 : 0;
    writer_tid.store(0);
    return ok;
}

// Waits (at most 0.2 s) until no other thread is inside a driver write.
void wait_for_writer(int self) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const int w = writer_tid.load();
        if (w == 0 || w == self) return;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t ns = common::ts_diff_ns(now, start);
        if (ns > 200000000L) return;
        sched_yield();
    }
}

void on_fatal_signal(int sig) {
    // A second fatal signal in another thread waits for the first to exit.
    if (stopping.exchange(1)) {
        for (;;) pause();
    }
    wait_for_writer(static_cast<int>(syscall(SYS_gettid)));
    const uint8_t zero[STM8S_FRAME_SIZE] = {};
    if (fd >= 0) {
        ssize_t w = write(fd, zero, sizeof zero);
        (void)w;
    }
    int efd = open(err_path.text, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (efd >= 0) {
        const char c = static_cast<char>('0' + sig);
        ssize_t w = write(efd, &c, 1);
        (void)w;
        close(efd);
    }
    char line[80];
    char num[12];
    int n = 0;
    for (int v = sig; v > 0 || n == 0; v /= 10) num[n++] = static_cast<char>('0' + v % 10);
    size_t at = put_text(line, 0, sizeof line, "[INFO][");
    at = put_text(line, at, sizeof line, console_tag(MOD_HAL));
    at = put_text(line, at, sizeof line, "]Got signal ");
    while (n > 0 && at + 1 < sizeof line) line[at++] = num[--n];
    at = put_text(line, at, sizeof line, " STOP STM8s PWM !!!\n\r\n");
    ssize_t w = write(STDOUT_FILENO, line, at);
    (void)w;
    _exit(0);
}

void install_fatal_handler() {
    board_path(err_path, "/mnt/err.txt");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigfillset(&sa.sa_mask);
    // SIGSTOP cannot be caught (the call is refused). SIGTERM (the firmware
    // update's killall), SIGHUP and SIGQUIT would otherwise end the process
    // with the motors running.
    static const int sigs[] = {SIGINT,  SIGABRT, SIGSEGV, SIGSTOP,
                               SIGXCPU, SIGTERM, SIGHUP,  SIGQUIT};
    for (int s : sigs) sigaction(s, &sa, nullptr);
}

}  // namespace

int stm8s_open() {
    if (fd >= 0) close(fd);
    BoardPath p;
    fd = open(board_path(p, STM8S_NODE), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (console_debug_enabled(MOD_HAL))
            console_debugf(MOD_HAL, "open stm8s failed (%s)\r\n", STM8S_NODE);
        return 0;
    }
    install_fatal_handler();
    console_infof(MOD_HAL, "use stm8s motor driver:%d\r\n", 6);
    return 1;
}

int stm8s_set_aux(float duty) {
    aux_duty = static_cast<uint8_t>(static_cast<unsigned>(constrain_f(duty, 0.0f, 1.0f) * 249.0f));
    return 1;
}

uint8_t stm8s_aux() {
    return aux_duty;
}

void stm8s_build_frame(const float *out, int count, uint8_t aux, uint8_t frame[STM8S_FRAME_SIZE]) {
    unsigned n[4] = {0, 0, 0, 0};
    for (int k = 0; k < 4 && k < count; k++) {
        float v = out[k];
        if (!(v >= 0.0f)) v = 0.0f;  // negative or NaN: motor off
        if (v > 1.0f) v = 1.0f;
        n[k] = static_cast<unsigned>(v * 1000.0f);
    }
    for (int k = 0; k < 4; k++) frame[k] = static_cast<uint8_t>(n[k] >> 2);
    frame[4] = static_cast<uint8_t>((n[0] & 3u) | ((n[1] & 3u) << 2) | ((n[2] & 3u) << 4) |
                                    ((n[3] & 3u) << 6));
    frame[5] = aux;
}

int stm8s_write_motors(const float *out, int count) {
    if (fd < 0) return 0;
    uint8_t frame[STM8S_FRAME_SIZE];
    stm8s_build_frame(out, count, aux_duty, frame);
    return guarded_write(frame, sizeof frame);
}

int stm8s_write_off() {
    const uint8_t frame[STM8S_FRAME_SIZE] = {};
    return guarded_write(frame, sizeof frame);
}

int stm8s_send_code(uint8_t code) {
    const uint8_t frame[STM8S_FRAME_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, code, 0xFF};
    return guarded_write(frame, sizeof frame);
}

int stm8s_read_feedback(uint8_t *buf, int size) {
    if (fd < 0 || size <= 0) return 0;
    return read(fd, buf, static_cast<size_t>(size)) > 0 ? 1 : 0;
}

// ---- slot 1 in the device table --------------------------------------------

namespace {
const hal_heater_ops STM8S_HEATER = {.set = stm8s_set_aux};
}  // namespace

const hal_driver_t HAL_DRV_STM8S = {.open = stm8s_open, .heater = &STM8S_HEATER};

int hal_motor_write(const float *out, int count) {
    if (!hal_present(HAL_SLOT_STM8S)) return 0;
    return stm8s_write_motors(out, count);
}

int hal_motor_write_off() {
    if (!hal_present(HAL_SLOT_STM8S)) return 0;
    return stm8s_write_off();
}

int hal_motor_send_code(uint8_t code) {
    if (!hal_present(HAL_SLOT_STM8S)) return 0;
    return stm8s_send_code(code);
}

int hal_motor_read_feedback(uint8_t *buf, int size) {
    if (!hal_present(HAL_SLOT_STM8S)) return 0;
    return stm8s_read_feedback(buf, size);
}
