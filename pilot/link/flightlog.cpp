/*
 * Collects binary log records in memory and writes them to a file from a thread of their own.
 * Records from log_update and from the console sink enter through log_append into the staging
 * buffer; handover moves that buffer into the write buffer once per log_update, and
 * log_thread_main empties the write buffer to the file. The two buffers keep file I/O out of the
 * producers' path: the thread holds a lock just for a copy, not during a write. log_init must run
 * before anything is accepted. At the stop, log_exit passes on the last records and sets a flag
 * the thread waits for, and log_wait_closed tells when the file is closed.
 */
#include "link/flightlog.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/deadline.h"
#include "core/board.h"
#include "core/board_clock.h"
#include "core/console.h"
#include "core/loop.h"
#include "link/flightlog_records.h"

namespace {

// The bytes in [0, fill) are whole records, because log_append copies a record completely or not
// at all. The strict size checks keep fill below LOG_BUFFER_SIZE, so the unsigned "size minus
// fill" cannot wrap.
struct Buffer {
    uint8_t data[LOG_BUFFER_SIZE];
    size_t fill;
};

// Where both locks are needed, stage_lock is taken before write_lock; keep that order or handover
// and log_exit could deadlock with new code. Do not print to the console while holding stage_lock,
// since the sink appends through the same lock.
struct FlightLog {
    timespec origin;
    Buffer staging;  // producers; guarded by stage_lock (priority inheritance)
    Buffer write;    // guarded by write_lock
    pthread_mutex_t stage_lock;
    pthread_mutex_t write_lock = PTHREAD_MUTEX_INITIALIZER;
    log_limiter_t limiter[LOG_TYPE_COUNT];
    std::atomic<int> location_tmp{0};
    std::atomic<int> closed{0};
    std::atomic<int> final_handover{0};
    // Set in log_init and read by the log thread without a lock, so log_init has to come before
    // that thread.
    long limit = LOG_SIZE_LIMIT;
    // produced and dropped count records, while written counts bytes that reached the file,
    // without the header.
    std::atomic<uint64_t> produced{0}, dropped{0}, written{0};
    std::atomic<uint32_t> handovers{0}, busy{0};
    bool ready;
};

FlightLog g_log;
uint8_t g_out[LOG_BUFFER_SIZE];  // the log thread's copy of the write buffer

// Producers in their order of the cycle.
const uint8_t k_producers[] = {
    LOG_SENS,    LOG_FLOW,    LOG_IMU,   LOG_MAG,   LOG_BARO,  LOG_GPS,     LOG_RF,       LOG_LOC,
    LOG_APRIL,   LOG_UWB,     LOG_TL,    LOG_COLOR, LOG_ALT,   LOG_POS,     LOG_VEL,      LOG_NAV1,
    LOG_NAV2,    LOG_NAV3,    LOG_NAV4,  LOG_NAV5,  LOG_PIDRR, LOG_PIDRP,   LOG_PIDRY,    LOG_PIDPX,
    LOG_PIDPY,   LOG_PIDPZ,   LOG_PIDVX, LOG_PIDVY, LOG_PIDVZ, LOG_PIDIT,   LOG_AHRS,     LOG_ATT,
    LOG_BAT,     LOG_RCMF,    LOG_RCI,   LOG_RCO,   LOG_SYS,   LOG_MISSION, LOG_CPOSHOLD, LOG_CMISS,
    LOG_CMISS_C, LOG_CMISS_P, LOG_CTL,
};

// Gives -1 for a type that has no table entry; log_update then skips that producer.
int table_index(uint8_t type) {
    for (int i = 0; i < LOG_TYPE_COUNT; i++)
        if (k_log_types[i].type == type) return i;
    return -1;
}

// The console's log sink: every INFO and ERR line.
void on_console_line(uint8_t level, const char *line) {
    uint8_t rec[72];
    log_message_record(log_time(), level, line, rec);
    log_append(rec, sizeof rec);
}

bool gate_open(const log_type_info_t &t, int armed) {
    switch (t.gate) {
        case LOG_GATE_ALWAYS:
            return true;
        case LOG_GATE_ARMED:
            return armed;
        case LOG_GATE_MODE6:
        case LOG_GATE_MODE6_SUB1:
        case LOG_GATE_MODE6_SUB2:
            return armed;  // the mode is checked after the limiter
        default:
            return false;
    }
}

bool mode_condition(const log_type_info_t &t) {
    if (t.gate == LOG_GATE_MODE6 || t.gate == LOG_GATE_MODE6_SUB1 || t.gate == LOG_GATE_MODE6_SUB2)
        return log_source_mode() == 6;  // the sub-states come with missions
    return true;
}

// The limiter is asked first, so it sees dt on every cycle even while the gate is closed. A record
// that comes due with the gate closed is skipped, not kept for later.
void produce(int index, int armed, float dt, float now) {
    const log_type_info_t &t = k_log_types[index];
    if (!log_limiter_due(&g_log.limiter[index], t.rate, dt)) return;
    if (!gate_open(t, armed) || !mode_condition(t)) return;
    float values[LOG_MAX_FIELDS] = {};
    log_source_fill(t.type, values);
    uint8_t rec[LOG_MAX_RECORD];
    int n = log_pack(t, now, values, rec);
    if (n > 0) log_append(rec, static_cast<size_t>(n));
}

// Uses trylock so that the control loop does not wait for the log thread. If the lock is taken, or
// the write buffer lacks room for the whole staging content, the records stay in staging and the
// next call tries again; just the first case counts as busy.
void handover() {
    pthread_mutex_lock(&g_log.stage_lock);
    if (g_log.staging.fill > 0) {
        if (pthread_mutex_trylock(&g_log.write_lock) == 0) {
            if (g_log.staging.fill < LOG_BUFFER_SIZE - g_log.write.fill) {
                memcpy(g_log.write.data + g_log.write.fill, g_log.staging.data, g_log.staging.fill);
                g_log.write.fill += g_log.staging.fill;
                g_log.staging.fill = 0;
                g_log.handovers.fetch_add(1, std::memory_order_relaxed);
            }
            pthread_mutex_unlock(&g_log.write_lock);
        } else {
            g_log.busy.fetch_add(1, std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&g_log.stage_lock);
}

// Writes all of [data, data + len); the bytes written (short writes go on,
// an error ends it).
size_t write_all(int fd, const uint8_t *data, size_t len) {
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, data + done, len - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    return done;
}

// Bytes of the whole records at the front of `data` that fit in `room`.
size_t whole_records(const uint8_t *data, size_t len, size_t room) {
    size_t at = 0;
    while (at + 3 <= len) {
        const log_type_info_t *t = log_type_find(data[at + 2]);
        // The type byte follows two leading bytes. An unknown type has no known length, so the
        // rest of the data counts as one record: it is kept whole or left out whole. With records
        // of 40 and 40 bytes and a room of 70, the result is 40.
        size_t n = t ? t->length : len - at;
        if (at + n > room || at + n > len) break;
        at += n;
    }
    return at;
}

// Tries /mnt first and falls back to /tmp; the index stored in location_tmp is therefore 1 exactly
// when the fallback was used. An existing file is truncated.
int open_log(const char **path) {
    static const char *const k_paths[2] = {"/mnt/log.bin", "/tmp/log.bin"};
    for (int i = 0; i < 2; i++) {
        BoardPath bp;
        int fd = open(board_path(bp, k_paths[i]), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            *path = k_paths[i];
            g_log.location_tmp.store(i);
            return fd;
        }
    }
    return -1;
}

size_t write_header(int fd) {
    uint8_t rec[LOG_FORMAT_LENGTH];
    size_t total = 0;
    for (const log_type_info_t &t : k_log_types) {
        log_format_record(t, rec);
        total += write_all(fd, rec, LOG_FORMAT_LENGTH);
    }
    log_version_record(log_time(), rec);
    total += write_all(fd, rec, 71);
    return total;
}

// Takes the write buffer's content out under its lock.
size_t take_write_buffer() {
    pthread_mutex_lock(&g_log.write_lock);
    size_t n = g_log.write.fill;
    if (n) memcpy(g_out, g_log.write.data, n);
    g_log.write.fill = 0;
    pthread_mutex_unlock(&g_log.write_lock);
    return n;
}

void write_out(int fd, size_t n, long *total) {
    if (n == 0) return;
    // With a limit of 1000 and a total of 980 the room is 20, so a first record of 30 bytes gives
    // keep 0. The buffer was already emptied by the caller, so producers go on undisturbed at the
    // limit.
    size_t room = *total < g_log.limit ? static_cast<size_t>(g_log.limit - *total) : 0;
    size_t keep = whole_records(g_out, n, room);
    if (keep == 0) return;  // above the limit the data is discarded
    size_t done = write_all(fd, g_out, keep);
    *total += static_cast<long>(done);
    g_log.written.fetch_add(done, std::memory_order_relaxed);
}

// The wait ends after at most 50 sleeps of 2 ms, about 100 ms. The write buffer goes out before
// staging because its records are older, and g_out is free for reuse once the first write_out
// returns.
void final_flush(int fd, long *total) {
    // pilot-main hands its staged records over in its exit step; wait a
    // little for it, then take whatever is left in both buffers.
    for (int i = 0; i < 50 && !g_log.final_handover.load(); i++) board_clock_sleep_us(2000);
    write_out(fd, take_write_buffer(), total);
    pthread_mutex_lock(&g_log.stage_lock);
    size_t n = g_log.staging.fill;
    memcpy(g_out, g_log.staging.data, n);
    g_log.staging.fill = 0;
    pthread_mutex_unlock(&g_log.stage_lock);
    write_out(fd, n, total);
    fsync(fd);
}

}  // namespace

int log_param_init() {
    console_infof(MOD_LOG, "log_param_init ok.\r\n");
    return 1;
}

int log_init() {
    // The origin comes first because log_time, and so each record's time stamp, is measured from
    // it.
    board_clock_now(&g_log.origin);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setprotocol(&a, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&g_log.stage_lock, &a);
    pthread_mutexattr_destroy(&a);
    // A lower cap for tests (it can only be lowered).
    if (const char *cap = getenv("DRONE_LOG_SIZE_LIMIT")) {
        // Text without a number parses as 0 and is ignored, like negative values and values at or
        // above LOG_SIZE_LIMIT.
        long v = strtol(cap, nullptr, 10);
        if (v > 0 && v < LOG_SIZE_LIMIT) g_log.limit = v;
    }
    // Must be set before the sink is installed, or log_append would refuse the line printed below.
    g_log.ready = true;
    console_set_log_sink(on_console_line);  // this line is the log's first
    console_infof(MOD_LOG, "log_init\r\n");
    return 1;
}

float log_time() {
    timespec now;
    board_clock_now(&now);
    // The difference is scaled in double and narrowed last, so the float rounds just the final
    // seconds.
    return static_cast<float>(static_cast<double>(common::ts_diff_ns(now, g_log.origin)) * 1e-9);
}

int log_append(const uint8_t *record, size_t len) {
    if (!g_log.ready) return 0;
    int ok = 0;
    pthread_mutex_lock(&g_log.stage_lock);
    // With 10 bytes free, a record of 9 is stored and one of 10 is dropped and counted. A refusal
    // before log_init is not counted.
    if (len < LOG_BUFFER_SIZE - g_log.staging.fill) {
        memcpy(g_log.staging.data + g_log.staging.fill, record, len);
        g_log.staging.fill += len;
        ok = 1;
    }
    pthread_mutex_unlock(&g_log.stage_lock);
    (ok ? g_log.produced : g_log.dropped).fetch_add(1, std::memory_order_relaxed);
    return ok;
}

void log_update(float dt) {
    if (!g_log.ready) return;
    int armed = log_source_armed();
    // Read once, so the records produced in one cycle share a time stamp.
    float now = log_time();
    for (uint8_t type : k_producers) {
        int i = table_index(type);
        if (i >= 0) produce(i, armed, dt, now);
    }
    handover();
}

void *log_thread_main(void *) {
    int fd = -1;
    const char *path = nullptr;
    long total = 0;
    LoopTimer timer;
    loop_timer_elapsed(&timer, 1);
    // Starting at 1.0 makes the first pass try to open the file at once; after a failure the next
    // try comes a second later. Until then the write buffer is not drained, and records wait in
    // memory until both buffers are full.
    float since_open = 1.0f, since_sync = 0.0f;
    while (system_get_run()) {
        float dt = loop_timer_elapsed(&timer, 1);
        if (fd >= 0) {
            write_out(fd, take_write_buffer(), &total);
            since_sync += dt;
            if (since_sync >= 0.5f) {
                fsync(fd);
                since_sync = 0.0f;
            }
        } else {
            since_open += dt;
            if (since_open >= 1.0f) {
                since_open = 0.0f;
                fd = open_log(&path);
                if (fd >= 0) {
                    console_infof(MOD_LOG, "log_thread_main ok:%s\r\n", path);
                    // The header goes straight to the file, ahead of the buffered records, even
                    // those logged before the file was opened.
                    write_header(fd);
                    total = 0;
                }
            }
        }
        board_clock_sleep_us(20000);
    }
    // A run that stops before this thread's first pass still leaves its
    // records: one last attempt to create the file (its line is printed
    // after the flush, so the stop's own lines stay the file's last).
    bool late_open = false;
    if (fd < 0) {
        fd = open_log(&path);
        if (fd >= 0) {
            write_header(fd);
            total = 0;
            late_open = true;
        }
    }
    if (fd >= 0) {
        final_flush(fd, &total);
        close(fd);
    }
    if (late_open) console_infof(MOD_LOG, "log_thread_main ok:%s\r\n", path);
    // Set even if no file could be opened, so log_wait_closed does not run into its timeout.
    g_log.closed.store(1);
    console_infof(MOD_LOG, "log thread killed:%s, %f,%d.\r\n", "/mnt/log.bin", 1.0,
                  system_get_run());
    return nullptr;
}

int log_exit() {
    if (!g_log.ready) return 1;
    // The loop has ended: wait for the write buffer's room if need be.
    pthread_mutex_lock(&g_log.stage_lock);
    // A blocking lock here, unlike in handover, because the loop no longer has a deadline to keep.
    // If the content still does not fit, it stays in staging, where final_flush collects it.
    pthread_mutex_lock(&g_log.write_lock);
    if (g_log.staging.fill < LOG_BUFFER_SIZE - g_log.write.fill) {
        memcpy(g_log.write.data + g_log.write.fill, g_log.staging.data, g_log.staging.fill);
        g_log.write.fill += g_log.staging.fill;
        g_log.staging.fill = 0;
    }
    pthread_mutex_unlock(&g_log.write_lock);
    pthread_mutex_unlock(&g_log.stage_lock);
    // Set after both locks are released, so the log thread finds the handed-over records once it
    // sees the flag.
    g_log.final_handover.store(1);
    return 1;
}

// Polls every 5 ms and checks once more at the end. A timeout of 12 sleeps at 0, 5 and 10, so it
// may last about 15 ms.
int log_wait_closed(int timeout_ms) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (g_log.closed.load()) return 1;
        board_clock_sleep_us(5000);
    }
    return g_log.closed.load();
}

int log_location_is_tmp() {
    return g_log.location_tmp.load();
}

// Each counter is loaded separately, so the values may come from slightly different moments while
// the log is running.
log_stats_t log_stats() {
    return log_stats_t{g_log.produced.load(), g_log.dropped.load(), g_log.written.load(),
                       g_log.handovers.load(), g_log.busy.load()};
}
