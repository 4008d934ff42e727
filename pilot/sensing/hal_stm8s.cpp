#include "sensing/hal_stm8s.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "core/board.h"
#include "core/console.h"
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

void on_fatal_signal(int sig) {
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
    const uint8_t zero[STM8S_FRAME_SIZE] = {};
    if (fd >= 0) {
        w = write(fd, zero, sizeof zero);
        (void)w;
    }
    _exit(0);
}

void install_fatal_handler() {
    board_path(err_path, "/mnt/err.txt");
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    static const int sigs[] = {SIGINT, SIGABRT, SIGSEGV, SIGSTOP, SIGXCPU};
    for (int s : sigs) sigaction(s, &sa, nullptr);  // SIGSTOP cannot be caught: refused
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
    return write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame) ? 1 : 0;
}

int stm8s_send_code(uint8_t code) {
    if (fd < 0) return 0;
    const uint8_t frame[STM8S_FRAME_SIZE] = {0xFF, 0xFF, 0xFF, 0xFF, code, 0xFF};
    return write(fd, frame, sizeof frame) == static_cast<ssize_t>(sizeof frame) ? 1 : 0;
}

int stm8s_read_feedback(uint8_t *buf, int size) {
    if (fd < 0 || size <= 0) return 0;
    return read(fd, buf, static_cast<size_t>(size)) > 0 ? 1 : 0;
}
