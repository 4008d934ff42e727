/*
 * Posts fill fixed slots, a short task list, a flush counter and a reboot flag, all guarded by
 * g_lock, and one detached thread empties them. It takes files first, then tasks, flushes and the
 * reboot, looking at the files again after each step, and drops the lock while it touches storage
 * or runs a callback. Until io_worker_start has succeeded, the same helpers run directly in the
 * posting thread. io_worker_drain waits on g_idle, which is signalled once nothing is queued or
 * under way.
 */
#include "core/io_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/deadline.h"
#include "core/board.h"
#include "core/board_clock.h"

namespace {

// Everything but `own` is shared with posters and needs g_lock once the worker runs. `own` belongs
// to the worker alone, so it can be written out without the lock.
struct IoSlot {
    const char *path;  // board path
    unsigned mode;     // permission bits of a new file
    size_t cap;
    char *shared;  // content handed over by the poster
    char *own;     // the worker's copy while it writes
    size_t len;
    bool pending;
    bool flush;
    IoDone done;
};

char g_param_a[32768], g_param_b[32768];
char g_calib_a[4096], g_calib_b[4096];
char g_record_a[64], g_record_b[64];
char g_wpa_a[256], g_wpa_b[256];
char g_actor_a[64], g_actor_b[64];

// In the order the worker writes them: the client configuration before the
// role file that makes it used.
IoSlot g_slots[IO_FILE_COUNT] = {
    {"/netPrivate/param", 0, sizeof g_param_a, g_param_a, g_param_b, 0, false, false, nullptr},
    {"/netPrivate/param_calib", 0, sizeof g_calib_a, g_calib_a, g_calib_b, 0, false, false,
     nullptr},
    {"/netPrivate/record_use", 0644, sizeof g_record_a, g_record_a, g_record_b, 0, false, false,
     nullptr},
    {"/netPrivate/wpa_supplicant.conf", 0600, sizeof g_wpa_a, g_wpa_a, g_wpa_b, 0, false, false,
     nullptr},
    {"/netPrivate/wifiActor", 0644, sizeof g_actor_a, g_actor_a, g_actor_b, 0, false, false,
     nullptr},
};

pthread_mutex_t g_lock;
pthread_cond_t g_wake;  // work queued
pthread_cond_t g_idle;  // queue emptied
bool g_started = false;
// True from the moment the worker takes up work until it finds nothing left. Work is unmarked
// before it is carried out, so has_work alone would report idle in the middle of a write.
bool g_busy = false;
int g_flush_requests = 0;
bool g_reboot_request = false;
IoTask g_tasks[IO_TASK_MAX];
int g_task_count = 0;
pthread_once_t g_once = PTHREAD_ONCE_INIT;

void init_sync() {
    // Priority inheritance: the real-time loop may wait on this lock for
    // the few microseconds the worker holds it.
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&g_lock, &ma);
    pthread_mutexattr_destroy(&ma);
    pthread_condattr_t ca;
    pthread_condattr_init(&ca);
    // Timed waits on these conditions run against CLOCK_MONOTONIC, so setting the wall clock
    // neither stretches nor cuts a drain.
    pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
    pthread_cond_init(&g_wake, &ca);
    pthread_cond_init(&g_idle, &ca);
    pthread_condattr_destroy(&ca);
}

void lock() {
    // Creates the mutex and conditions on first use, so posts work before any start call.
    pthread_once(&g_once, init_sync);
    pthread_mutex_lock(&g_lock);
}

void unlock() {
    pthread_mutex_unlock(&g_lock);
}

void write_slot(IoSlot &s, const char *data, size_t len, bool flush, IoDone done) {
    BoardPath bp;
    int ok = write_file_atomic(board_path(bp, s.path), data, len, s.mode);
    // The flush is skipped after a failed write, but the callback still hears of the failure.
    if (ok && flush) storage_flush_now();
    if (done) done(ok);
}

void reboot_now() {
    // Data is pushed out before the pause, so it does not depend on an orderly shutdown.
    storage_flush_now();
    board_clock_sleep_us(1000000);
    const char *const argv[] = {"reboot", nullptr};
    board_spawn(argv);
}

// Call with g_lock held.
bool has_work() {
    if (g_flush_requests > 0 || g_reboot_request || g_task_count > 0) return true;
    for (const IoSlot &s : g_slots)
        if (s.pending) return true;
    return false;
}

void *worker_main(void *) {
    // io_worker_start holds this lock while it creates the thread, so the worker gets going only
    // after g_started is settled.
    lock();
    for (;;) {
        // A loop, because condition waits may return with nothing queued.
        while (!has_work()) {
            g_busy = false;
            pthread_cond_broadcast(&g_idle);
            pthread_cond_wait(&g_wake, &g_lock);
        }
        g_busy = true;
        bool wrote = false;
        for (IoSlot &s : g_slots) {
            if (!s.pending) continue;
            size_t len = s.len;
            bool flush = s.flush;
            IoDone done = s.done;
            memcpy(s.own, s.shared, len);
            // Cleared before the lock is dropped: a post of the same file during the write marks
            // the slot again, and the new content is written on a later pass instead of being
            // lost.
            s.pending = false;
            unlock();
            write_slot(s, s.own, len, flush, done);
            lock();
            wrote = true;
        }
        // Slots may have been filled behind the scan. A post to slot 0 while slot 3 is being
        // written is found only by starting over, and must still go ahead of tasks and a reboot.
        if (wrote) continue;  // files first, in slot order
        if (g_task_count > 0) {
            IoTask task = g_tasks[0];
            // Removed before it runs, so a task may queue itself again. With three waiting, the
            // count drops to 2 and two entries move down.
            g_task_count--;
            memmove(g_tasks, g_tasks + 1, sizeof g_tasks[0] * static_cast<size_t>(g_task_count));
            unlock();
            task();
            lock();
            continue;
        }
        if (g_flush_requests > 0) {
            g_flush_requests--;
            unlock();
            storage_flush_now();
            lock();
            continue;
        }
        if (g_reboot_request) {
            g_reboot_request = false;
            unlock();
            reboot_now();
            lock();
        }
    }
    return nullptr;
}

bool started() {
    lock();
    bool s = g_started;
    unlock();
    return s;
}

}  // namespace

// Readers of host_path see the old content or the complete new one, because the data goes to a
// ".new" file that replaces it only after a successful fsync and close. On a failure after the
// open the temporary file is removed and the old file stays.
int write_file_atomic(const char *host_path, const void *data, size_t len, unsigned mode) {
    char tmp[BOARD_PATH_MAX + 8];
    int n = snprintf(tmp, sizeof tmp, "%s.new", host_path);
    // An empty path is what board_path returns for one that does not fit; without this test the
    // data would go to a file named ".new" in the current folder.
    if (!host_path[0] || n < 0 || static_cast<size_t>(n) >= sizeof tmp) return 0;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return 0;
    // The mode of a new file does not follow the umask.
    fchmod(fd, static_cast<mode_t>(mode));
    const char *p = static_cast<const char *>(data);
    size_t left = len;
    bool ok = true;
    while (left > 0) {
        ssize_t w = write(fd, p, left);
        // A write may be interrupted or take only part of the data, so the loop carries on from
        // where it stopped.
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (ok && fsync(fd) != 0) ok = false;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp, host_path) != 0) {
        unlink(tmp);
        return 0;
    }
    // Make the rename itself durable.
    char dir[BOARD_PATH_MAX];
    snprintf(dir, sizeof dir, "%s", host_path);
    char *slash = strrchr(dir, '/');
    if (slash) {
        // Cuts the path to its folder: "/netPrivate/param" becomes "/netPrivate", while "/param"
        // keeps its slash and becomes "/". A failed sync of the folder does not change the result,
        // since the new file is already in place.
        slash[slash == dir ? 1 : 0] = '\0';
        int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dfd >= 0) {
            fsync(dfd);
            close(dfd);
        }
    }
    return 1;
}

void storage_flush_now() {
    // sync comes first, so that dirty file data has reached the block device before its buffers
    // are flushed.
    sync();
    const char *const argv[] = {"blockdev", "--flushbufs", "/dev/mtdblock4", nullptr};
    board_spawn(argv);
}

size_t io_capacity(IoFile file) {
    return file >= 0 && file < IO_FILE_COUNT ? g_slots[file].cap : 0;
}

int io_post_file(IoFile file, const void *data, size_t len, int flush, IoDone done) {
    if (file < 0 || file >= IO_FILE_COUNT || len > g_slots[file].cap) return 0;
    IoSlot &s = g_slots[file];
    if (!started()) {
        write_slot(s, static_cast<const char *>(data), len, flush != 0, done);
        return 1;
    }
    lock();
    memcpy(s.shared, data, len);
    s.len = len;
    // A flush asked for by a post that is being replaced is kept: flush 1 followed by flush 0
    // still flushes. The callback is not kept; only the newest post's one is called.
    s.flush = s.pending ? (s.flush || flush) : flush != 0;
    s.done = done;
    s.pending = true;
    pthread_cond_signal(&g_wake);
    unlock();
    return 1;
}

void io_post_flush() {
    if (!started()) {
        storage_flush_now();
        return;
    }
    lock();
    // Counted, so each request gets a flush of its own, whereas repeated reboot requests merge
    // into one flag.
    g_flush_requests++;
    pthread_cond_signal(&g_wake);
    unlock();
}

void io_post_reboot() {
    if (!started()) {
        reboot_now();
        return;
    }
    lock();
    g_reboot_request = true;
    pthread_cond_signal(&g_wake);
    unlock();
}

int io_post_task(IoTask task) {
    if (!task) return 0;
    if (!started()) {
        task();
        return 1;
    }
    lock();
    int ok = 1;
    bool queued = false;
    // Only waiting tasks are compared. A duplicate returns 1, as the waiting call will serve it,
    // even when the list is full.
    for (int i = 0; i < g_task_count; i++)
        if (g_tasks[i] == task) queued = true;
    if (!queued) {
        if (g_task_count < IO_TASK_MAX) {
            g_tasks[g_task_count++] = task;
            pthread_cond_signal(&g_wake);
        } else {
            ok = 0;
        }
    }
    unlock();
    return ok;
}

int io_worker_start() {
    lock();
    if (g_started) {
        unlock();
        return 1;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Without explicit scheduling the attributes set below are ignored and the thread inherits the
    // class of its creator, which may be real-time.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    struct sched_param sp = {};
    pthread_attr_setschedparam(&attr, &sp);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, worker_main, nullptr);
    pthread_attr_destroy(&attr);
    if (rc == 0) {
        pthread_setname_np(tid, "pilot-io");
        pthread_detach(tid);
        g_started = true;
    }
    unlock();
    return rc == 0 ? 1 : 0;
}

int io_worker_drain(int timeout_ms) {
    lock();
    if (!g_started) {
        unlock();
        return 1;
    }
    const struct timespec until = common::deadline_in_ms(timeout_ms);
    // A non-zero result, normally the timeout, ends the wait. Idleness is then judged afresh under
    // the lock, so work that finished right at the deadline still counts as done.
    int rc = 0;
    while ((has_work() || g_busy) && rc == 0) rc = pthread_cond_timedwait(&g_idle, &g_lock, &until);
    bool idle = !has_work() && !g_busy;
    unlock();
    return idle ? 1 : 0;
}
