/*
 * Shared plumbing for the drivers: opening nodes, reading whole records, pacing polls and
 * receiving queue messages, with descriptors and timers held by the caller.
 */
#include "sensing/hal_dev.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>

#include "core/board.h"
#include "core/console.h"

void hal_debug_open_failed(const char *what, const char *node) {
    if (console_debug_enabled(MOD_HAL))
        console_debugf(MOD_HAL, "open %s failed (%s)\r\n", what, node);
}

int hal_open_node(const char *node, int flags) {
    BoardPath p;
    return open(board_path(p, node), flags | O_CLOEXEC | O_NONBLOCK);
}

int hal_reopen_sensor(int *fd, const char *node, const char *name, const char *what) {
    if (*fd >= 0) close(*fd);
    *fd = hal_open_node(node, O_RDONLY);
    if (*fd < 0) {
        hal_debug_open_failed(what, node);
        return 0;
    }
    console_infof(MOD_HAL, "use %s\r\n", name);
    return 1;
}

int hal_read_record(int fd, uint8_t *buf, size_t size) {
    if (fd < 0) return 0;
    ssize_t n = read(fd, buf, size);
    // A short read, an error and a non-blocking read with nothing waiting all count as no sample.
    return n == static_cast<ssize_t>(size) ? 1 : 0;
}

int hal_rate_due(float *acc, float dt, float period) {
    *acc += dt;
    // Time beyond the period is discarded: with dt 0.03 and period 0.04 the second call fires at
    // 0.06 and restarts from 0, giving one sample per 0.06 s.
    if (*acc <= period) return 0;
    *acc = 0.0f;
    return 1;
}

ssize_t hal_mq_receive(int qid, void *msg, size_t body) {
    if (qid < 0) return -1;
    return msgrcv(qid, msg, body, 0, IPC_NOWAIT | MSG_NOERROR);
}
