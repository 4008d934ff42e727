/*
 * Carries out the parameter, mission, log and upload messages of the protocol. The handlers run
 * during the transport poll and mostly record a request or store data; qvlink_commands_update then
 * advances the longer jobs a little in each pass, so they don't hold up the loop. File access is
 * left to the I/O worker through io_post_task. The log download shares g_log with the worker under
 * g_log_lock, with a ring of chunks read ahead. An upload instead hands its whole buffer over by
 * setting the writing flag and gets it back through g_up_result. qvlink_commands_init must come
 * before the first message.
 */
#include "link/qvlink_commands.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/board.h"
#include "core/console.h"
#include "core/io_worker.h"
#include "core/loop.h"
#include "core/param.h"
#include "core/sysfiles.h"
#include "flight/mission.h"
#include "link/flightlog.h"
#include "link/link_transport.h"
#include "link/qvlink.h"
#include "sensing/links.h"

namespace {

const char *const k_fn = "qvlink";

// -- parameters ----------------------------------------------------------------

struct ParamList {
    bool active;
    int channel;
    uint16_t total;
    uint16_t next;
};
// Cursor of the parameter listing; the mission listing uses the same struct. Indices count from 1,
// and a new request for the whole list restarts the one cursor, also if it comes from the other
// channel.
ParamList g_plist;

// Low byte first, whatever the alignment of p: 0x1234 is stored as 34 12.
void put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void send_param(int channel, uint16_t total, uint16_t index, const char *name, float value) {
    // Zeroed first, so a short name is padded with zeros up to the value at offset 44. A name that
    // fills PARAM_NAME_MAX goes out without a terminator.
    uint8_t rec[QVLINK_PARAM_RECORD] = {};
    put16(rec, total);
    put16(rec + 2, index);
    memcpy(rec + 4, name, strnlen(name, PARAM_NAME_MAX));
    memcpy(rec + 44, &value, 4);
    qvlink_send_message(channel, QVLINK_GROUP_PARAM, 2, rec, sizeof rec, 1, 1);
}

// Copies at most PARAM_NAME_MAX bytes of a name that need not be terminated.
void copy_name(char *out, const uint8_t *src, int len) {
    // The output needs PARAM_NAME_MAX + 1 bytes, since the terminator is written after the longest
    // name.
    if (len > PARAM_NAME_MAX) len = PARAM_NAME_MAX;
    if (len < 0) len = 0;
    memcpy(out, src, static_cast<size_t>(len));
    out[len] = '\0';
}

void param_list_step() {
    if (!g_plist.active) return;
    // One index is handled per pass: with a total of 3, three passes handle 1, 2 and 3, and the
    // fourth ends the listing.
    if (g_plist.next > g_plist.total) {
        g_plist.active = false;
        g_plist.next = 1;
        return;
    }
    char name[PARAM_NAME_SIZE] = {};
    float value = 0.0f;
    // An index that can't be read is skipped without a message, so the receiver sees a gap in the
    // indices while the listing goes on.
    if (param_get_by_index(g_plist.next, name, &value))
        send_param(g_plist.channel, g_plist.total, g_plist.next, name, value);
    g_plist.next++;
}

// -- mission list ----------------------------------------------------------------

ParamList g_mlist;

uint16_t get16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

uint32_t get32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void send_item(int channel, uint16_t index) {
    uint16_t time = 0;
    uint8_t type = 0;
    // The fields start at zero, so an item that mission_item_get does not fill in is sent as
    // zeros.
    int16_t p[6] = {};
    mission_item_get(index, &time, &type, p);
    uint8_t out[19];
    // The count is read afresh for each item, whereas the listing's end was fixed when it was
    // asked for.
    put16(out, mission_count());
    put16(out + 2, index);
    put16(out + 4, time);
    out[6] = type;
    memcpy(out + 7, p, 12);
    qvlink_send_message(channel, QVLINK_GROUP_MISSION, 2, out, sizeof out, 1, 1);
    if (console_debug_enabled(MOD_LINK))
        console_debugf(MOD_LINK, "[%s][%s]mission item (%d,%d)%d\r\n", console_tag(MOD_LINK), k_fn,
                       mission_count(), index, type);
}

void mission_list_step() {
    if (!g_mlist.active) return;
    // Paced like the parameter listing, one item per pass; the pass after the last item only
    // closes the listing.
    if (g_mlist.next > g_mlist.total) {
        g_mlist.active = false;
        g_mlist.next = 1;
        return;
    }
    send_item(g_mlist.channel, g_mlist.next);
    g_mlist.next++;
}

// The 19-byte item layout: count, index, time, type, six int16.
void store_item(const uint8_t *q) {
    int16_t p[6];
    // Copied rather than cast, because offset 7 is not aligned for int16. The layout is the one
    // send_item produces, so an item read from here can be sent back unchanged.
    memcpy(p, q + 7, 12);
    // Each item carries the mission's count, so the count is set again with every item, ahead of
    // the item itself.
    mission_set_count(get16(q));
    mission_item_set(get16(q + 2), q[6], get16(q + 4), p);
}

// -- log download ----------------------------------------------------------------

struct LogChunk {
    int channel;
    int32_t total;
    int32_t index;
    uint8_t count;
    uint8_t data[QVLINK_LOG_DATA];
};

// Bounds how far the worker reads ahead of the sending; a full ring pauses it until log_step has
// taken chunks out.
constexpr int RING = 16;
// Requests for single chunks beyond this many waiting ones are dropped without a reply.
constexpr int SINGLES = 8;

// Shared between pilot-main and the worker, under g_log_lock.
struct LogShared {
    // Set by the request handler and cleared by the worker, which then opens the file.
    bool start_req;
    int start_channel;
    // Waiting single-chunk requests, oldest first; single_channel holds the channel for the same
    // position, so both arrays must be shifted together.
    int32_t singles[SINGLES];
    int single_channel[SINGLES];
    int nsingle;
    bool active;  // a download runs (the worker has the file open)
    bool close_req;
    int channel;
    int32_t total;      // of the last download, 0 before any
    int32_t next_read;  // next chunk the worker reads
    int64_t size;       // the file's size when the download was asked
    LogChunk ring[RING];
    // Position of the oldest chunk; count chunks follow it, wrapping at the end of the ring.
    int head;
    int count;
};
LogShared g_log;
pthread_mutex_t g_log_lock;
pthread_once_t g_log_once = PTHREAD_ONCE_INIT;
int g_log_fd = -1;  // worker only

void log_lock_init() {
    pthread_mutexattr_t ma;
    pthread_mutexattr_init(&ma);
    // With priority inheritance, a low-priority thread holding the lock is raised while a more
    // urgent one waits for it, so other threads can't stretch that wait.
    pthread_mutexattr_setprotocol(&ma, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init(&g_log_lock, &ma);
    pthread_mutexattr_destroy(&ma);
}

void log_lock() {
    // Creates the mutex on first use, whichever thread comes first.
    pthread_once(&g_log_once, log_lock_init);
    pthread_mutex_lock(&g_log_lock);
}

void log_unlock() {
    pthread_mutex_unlock(&g_log_lock);
}

const char *log_file() {
    return log_location_is_tmp() ? "/tmp/log.bin" : "/mnt/log.bin";
}

// Reads chunk `index` (1-based) of `fd`, at most up to `limit` bytes of the
// file when limit >= 0. Returns the byte count, or -1 when the seek or the
// read failed.
int read_chunk(int fd, int32_t index, int64_t limit, uint8_t *data) {
    // Chunk 1 starts at offset 0 and chunk 3 at twice QVLINK_LOG_DATA; the product is taken in 64
    // bits so that a large index does not overflow.
    int64_t off = static_cast<int64_t>(index - 1) * QVLINK_LOG_DATA;
    size_t want = QVLINK_LOG_DATA;
    if (limit >= 0) {
        // A chunk starting exactly at the limit is empty, which is a normal result and not an
        // error.
        if (off >= limit) return 0;
        if (limit - off < static_cast<int64_t>(want)) want = static_cast<size_t>(limit - off);
    }
    size_t got = 0;
    // One pread may deliver less than asked, so it repeats until the chunk is full or the file
    // ends. An interrupted call is retried, and an error after some bytes still returns those
    // bytes.
    while (got < want) {
        ssize_t n =
            pread(fd, data + got, want - got, static_cast<off_t>(off) + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return got > 0 ? static_cast<int>(got) : -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<int>(got);
}

void ring_push(const LogChunk &c) {
    // The caller holds the lock and has seen a free slot. With head 14 and count 3 the chunk goes
    // to (14 + 3) % 16 = slot 1.
    g_log.ring[(g_log.head + g_log.count) % RING] = c;
    g_log.count++;
}

// The worker's part: opens, reads ahead, answers single chunks, closes.
void log_task() {
    BoardPath bp;
    log_lock();
    // Closing comes before opening: if a finished download and a new request are both waiting, the
    // old descriptor must go before g_log_fd is replaced. The lock is released around the file
    // calls throughout this task, so pilot-main does not wait for storage.
    if (g_log.close_req) {
        g_log.close_req = false;
        log_unlock();
        if (g_log_fd >= 0) close(g_log_fd);
        g_log_fd = -1;
        log_lock();
    }
    if (g_log.start_req) {
        g_log.start_req = false;
        int channel = g_log.start_channel;
        log_unlock();
        const char *path = log_file();
        int fd = open(board_path(bp, path), O_RDONLY | O_CLOEXEC);
        struct stat st;
        bool ok = fd >= 0 && fstat(fd, &st) == 0;
        if (!ok) {
            if (fd >= 0) close(fd);
            console_infof(MOD_LINK, "open log(%s) failed\r\n", path);
        }
        log_lock();
        if (ok) {
            g_log_fd = fd;
            g_log.active = true;
            g_log.channel = channel;
            g_log.size = static_cast<int64_t>(st.st_size);
            // Rounded down plus one, so a size that is an exact multiple gets a last chunk with
            // count 0: a file of two full chunks has total 3, and an empty file has total 1.
            g_log.total = static_cast<int32_t>(st.st_size / QVLINK_LOG_DATA + 1);
            g_log.next_read = 1;
        }
    }
    while (g_log.nsingle > 0 && g_log.count < RING) {
        int32_t index = g_log.singles[0];
        int channel = g_log.single_channel[0];
        // The request leaves the queue before the lock is released for the read, so new requests
        // can be appended meanwhile.
        g_log.nsingle--;
        memmove(g_log.singles, g_log.singles + 1,
                sizeof(int32_t) * static_cast<size_t>(g_log.nsingle));
        memmove(g_log.single_channel, g_log.single_channel + 1,
                sizeof(int) * static_cast<size_t>(g_log.nsingle));
        log_unlock();
        LogChunk c = {};
        // Uses a descriptor of its own, so single chunks work with or without a running download.
        // With no limit given, it also reads what was appended since a download started.
        int fd = open(board_path(bp, log_file()), O_RDONLY | O_CLOEXEC);
        int n = fd >= 0 ? read_chunk(fd, index, -1, c.data) : -1;
        if (fd >= 0) close(fd);
        log_lock();
        // A chunk past the end of the file, or one that can't be read, gets no reply.
        if (n > 0) {
            c.channel = channel;
            c.total = g_log.total;
            c.index = index;
            c.count = static_cast<uint8_t>(n);
            ring_push(c);
        }
    }
    while (g_log.active && g_log_fd >= 0 && g_log.next_read <= g_log.total && g_log.count < RING) {
        LogChunk c = {};
        c.channel = g_log.channel;
        c.total = g_log.total;
        // The index is claimed and the size copied under the lock, before it is released for the
        // read.
        c.index = g_log.next_read++;
        int64_t size = g_log.size;
        log_unlock();
        int n = read_chunk(g_log_fd, c.index, size, c.data);
        // A failed read still produces a chunk, with count 0, so the receiver gets a message for
        // this index as well.
        c.count = static_cast<uint8_t>(n > 0 ? n : 0);
        log_lock();
        ring_push(c);
    }
    log_unlock();
}

void log_step() {
    // Chunks are copied out under the lock and framed after it is released, which keeps the
    // worker's wait short.
    LogChunk out[QVLINK_LOG_PER_PASS];
    int n = 0;
    bool post = false;
    bool done = false;
    log_lock();
    // Only while everything sent so far has left: a slow reader holds the
    // download back instead of losing chunks.
    if (link_transport_stats().queued == 0) {
        while (g_log.count > 0 && n < QVLINK_LOG_PER_PASS) {
            out[n++] = g_log.ring[g_log.head];
            g_log.head = (g_log.head + 1) % RING;
            g_log.count--;
        }
    }
    if (g_log.active && g_log.next_read > g_log.total && g_log.count == 0) {
        g_log.active = false;
        g_log.close_req = true;
        done = true;
    }
    // Asked for again in each pass while work remains, so a post that fails is made up for later.
    // An extra run does no harm, because the worker clears the requests it takes.
    post = g_log.start_req || g_log.close_req || (g_log.nsingle > 0 && g_log.count < RING) ||
           (g_log.active && g_log.next_read <= g_log.total && g_log.count < RING);
    log_unlock();
    for (int i = 0; i < n; i++) {
        // The message has the same length for any chunk; the bytes after the data stay zero, and
        // p[8] tells how many count.
        uint8_t p[QVLINK_LOG_CHUNK] = {};
        put32(p, static_cast<uint32_t>(out[i].total));
        put32(p + 4, static_cast<uint32_t>(out[i].index));
        p[8] = out[i].count;
        memcpy(p + 9, out[i].data, out[i].count);
        // Asks for delivery only at the end of a run for one channel, so neighbouring chunks share
        // a batch. Chunks for channels 1, 1, 0 get the flags 0, 1, 1.
        bool last = i + 1 == n || out[i + 1].channel != out[i].channel;
        qvlink_send_message(out[i].channel, QVLINK_GROUP_LOG, 1, p, sizeof p, last ? 1 : 0, 1);
    }
    if (done && console_debug_enabled(MOD_LINK))
        console_debugf(MOD_LINK, "[%s][%s]send log file done\r\n", console_tag(MOD_LINK), k_fn);
    if (post) io_post_task(log_task);
}

// -- upload ------------------------------------------------------------------

struct Upload {
    // Set from an accepted start until the upload succeeds, fails or is replaced; it stays set
    // while the worker writes.
    bool active;
    bool writing;  // the worker owns the buffer
    int channel;
    uint8_t action;
    char path[QVLINK_UPLOAD_PATH + 1];
    uint16_t expected;
    // Counts accepted chunks including repeats, so it serves as progress and not as proof of
    // completeness.
    uint16_t received;
    // Seconds since the last accepted chunk; progress and check time the status message and the
    // test for completeness.
    float silence;
    float progress;
    float check;
};
Upload g_up;
uint8_t g_up_data[QVLINK_UPLOAD_MAX_CHUNKS * QVLINK_UPLOAD_CHUNK];
// One flag per chunk, at index - 1, set when its data is in g_up_data.
uint8_t g_up_have[QVLINK_UPLOAD_MAX_CHUNKS];
// Written by the worker: 0 nothing, 1 written, 2 failed.
std::atomic<int> g_up_result{0};
char g_up_host[BOARD_PATH_MAX];
size_t g_up_len;

void send_upload_status(int channel, uint16_t received, uint8_t status) {
    uint8_t p[3];
    put16(p, received);
    // The status is 1 while chunks are being received, 2 once the file is written and 3 for a
    // refusal or failure.
    p[2] = status;
    qvlink_send_message(channel, QVLINK_GROUP_FILE, 2, p, sizeof p, 1, 1);
}

// A target must be absolute, free of "..", and fit its field.
bool upload_path_ok(const char *path) {
    // Also turns away an empty path, which the length - 1 below relies on.
    if (path[0] != '/') return false;
    for (const char *p = path; *p; p++) {
        // Matches ".." only as a whole path component: "/mnt/../x" is refused, "/mnt/a..b" is
        // accepted.
        if (p[0] == '.' && p[1] == '.' && (p == path || p[-1] == '/') && (p[2] == '/' || !p[2]))
            return false;
    }
    // A trailing slash would name a directory; this also refuses "/" alone.
    return path[strlen(path) - 1] != '/';
}

void upload_write_task() {
    int ok = write_file_atomic(g_up_host, g_up_data, g_up_len, 0644);
    // The release store pairs with the exchange in upload_step: once pilot-main sees the result,
    // the worker is done with the buffer.
    g_up_result.store(ok ? 1 : 2, std::memory_order_release);
}

void upload_end() {
    g_up.active = false;
    g_up.writing = false;
}

void upload_step(float dt) {
    if (g_up.writing) {
        // Takes the result and clears it, so the outcome is reported once; 0 means the worker has
        // not finished.
        int r = g_up_result.exchange(0, std::memory_order_acq_rel);
        if (r == 0) return;
        if (r == 1) {
            console_infof(MOD_LINK, "qvlink file done\r\n");
            send_upload_status(g_up.channel, g_up.received, 2);
            // Reached only after a successful write, so a failed upload leaves the run state
            // alone.
            if (g_up.action == 1) system_set_run(0);
        } else {
            console_infof(MOD_LINK, "qvlink write file failed\r\n");
            send_upload_status(g_up.channel, g_up.received, 3);
        }
        upload_end();
        return;
    }
    if (!g_up.active) return;
    g_up.silence += dt;
    g_up.progress += dt;
    g_up.check += dt;
    if (g_up.progress >= QVLINK_UPLOAD_STATUS_S) {
        g_up.progress = 0.0f;
        send_upload_status(g_up.channel, g_up.received, 1);
    }
    // Counts from the start or the last accepted chunk; an upload that stalls is given up here and
    // its late chunks are then ignored.
    if (g_up.silence >= QVLINK_UPLOAD_SILENCE_S) {
        console_infof(MOD_LINK, "qvlink file fail\r\n");
        send_upload_status(g_up.channel, g_up.received, 3);
        upload_end();
        return;
    }
    // The flags are scanned once per status period rather than in each pass, so the write can
    // begin up to that long after the last chunk.
    if (g_up.check < QVLINK_UPLOAD_STATUS_S) return;
    g_up.check = 0.0f;
    // Decided by the flags and not by received: with 3 chunks expected, receiving 1, 1 and 2 gives
    // a count of 3 although chunk 3 is missing.
    for (int i = 0; i < g_up.expected; i++)
        if (!g_up_have[i]) return;
    BoardPath bp;
    // Kept in a static buffer because the worker reads it after this function has returned and bp
    // is gone.
    snprintf(g_up_host, sizeof g_up_host, "%s", board_path(bp, g_up.path));
    // Whole chunks are written, since a chunk message carries no length: 3 chunks of 200 bytes
    // make a 600-byte file.
    g_up_len = static_cast<size_t>(g_up.expected) * QVLINK_UPLOAD_CHUNK;
    // The result is cleared and writing is set before the task is posted; clearing later could
    // wipe out the result of a worker that was quick.
    g_up_result.store(0, std::memory_order_relaxed);
    g_up.writing = true;
    // If the task can't be posted, the failure is stored as if the worker had reported it, and the
    // next pass sends the status and ends the upload.
    if (!io_post_task(upload_write_task)) g_up_result.store(2, std::memory_order_release);
}

}  // namespace

void qvlink_commands_init() {
    memset(&g_plist, 0, sizeof g_plist);
    g_plist.next = 1;
    memset(&g_mlist, 0, sizeof g_mlist);
    g_mlist.next = 1;
    // Taken because the worker uses the same state; the first call also creates the mutex.
    log_lock();
    memset(&g_log, 0, sizeof g_log);
    log_unlock();
    memset(&g_up, 0, sizeof g_up);
    g_up_result.store(0);
}

void qvlink_commands_update(float dt) {
    // The listings and the log are paced by passes and by the transport's queue; the upload alone
    // depends on elapsed time.
    param_list_step();
    mission_list_step();
    log_step();
    upload_step(dt);
}

// 4/1: int16 index, then the name.
void qvlink_on_param_get(int channel, const qvlink_message_t *msg) {
    int16_t index;
    // Copied because the payload need not be aligned for an int16.
    memcpy(&index, msg->payload, 2);
    if (index == -1) {
        g_plist.active = true;
        g_plist.channel = channel;
        g_plist.total = param_count();
        g_plist.next = 1;
        if (console_debug_enabled(MOD_LINK))
            console_debugf(MOD_LINK, "[%s][%s]get all param:%d\r\n", console_tag(MOD_LINK), k_fn,
                           g_plist.total);
        return;
    }
    char name[PARAM_NAME_SIZE];
    // The name takes up the rest of the message and may come without a terminator.
    copy_name(name, msg->payload + 2, msg->length - 2);
    float value = 0.0f;
    int ok = name[0] != '\0' && param_get(name, &value);
    if (console_debug_enabled(MOD_LINK))
        console_debugf(MOD_LINK, "[%s][%s]get param:(%s)(%5.5f) %s\r\n", console_tag(MOD_LINK),
                       k_fn, name, static_cast<double>(value), ok ? "ok" : "fail");
    // Index 0 marks an answer by name, as listed parameters count from 1. The total is the one
    // stored by the last full listing, 0 before any. An unknown name gets no reply.
    if (ok) send_param(channel, g_plist.total, 0, name, value);
}

// 4/2: a parameter record; no reply.
void qvlink_on_param_set(int, const qvlink_message_t *msg) {
    char name[PARAM_NAME_SIZE];
    // The record has the layout send_param builds, with the name at 4 and the value at 44; its
    // total and index are not looked at.
    copy_name(name, msg->payload + 4, PARAM_NAME_MAX);
    float value;
    memcpy(&value, msg->payload + 44, 4);
    int ok = name[0] != '\0' && param_set(name, value);
    if (console_debug_enabled(MOD_LINK))
        console_debugf(MOD_LINK, "[%s][%s]set param:(%s)(%5.5f) %s\r\n", console_tag(MOD_LINK),
                       k_fn, name, static_cast<double>(value), ok ? "ok" : "fail");
}

// 4/3: 0 saves the parameters while disarmed.
void qvlink_on_param_save(int, const qvlink_message_t *msg) {
    // Any other selector, or a request while armed, is ignored without a reply.
    if (msg->payload[0] == 0 && !sensing_links()->armed()) param_save();
}

// 5/0: int32 chunk index; -1 starts the download of the whole file.
void qvlink_on_log_request(int channel, const qvlink_message_t *msg) {
    int32_t index;
    memcpy(&index, msg->payload, 4);
    log_lock();
    if (index == -1) {
        // A second request during a download, or before the worker has picked up the first,
        // changes nothing, so the running download keeps its channel.
        if (!g_log.active && !g_log.start_req) {
            g_log.start_req = true;
            g_log.start_channel = channel;
        }
    } else if (index >= 1 && g_log.nsingle < SINGLES) {
        // Index 0 and negative values other than -1 don't get here. The index is not compared with
        // the file's length; the worker finds out when it reads.
        g_log.singles[g_log.nsingle] = index;
        g_log.single_channel[g_log.nsingle] = channel;
        g_log.nsingle++;
    }
    log_unlock();
    if (index == -1 && console_debug_enabled(MOD_LINK))
        console_debugf(MOD_LINK, "[%s][%s]send log file\r\n", console_tag(MOD_LINK), k_fn);
}

// Has the signature of a handler and an empty body, so a table entry that points here accepts its
// message without any effect.
void qvlink_on_ignored(int, const qvlink_message_t *) {}

// 6/0: uint8 action, 80-byte target path, uint16 chunk count. A new start
// drops the upload before it.
void qvlink_on_upload_start(int channel, const qvlink_message_t *msg) {
    // The worker is reading g_up_data, so a new upload must not start filling it. The refusal goes
    // to the channel that asked, and the write goes on.
    if (g_up.writing) {
        send_upload_status(channel, 0, 3);
        return;
    }
    // Done before the new request is checked, so even a refused start ends the upload that was
    // receiving.
    upload_end();
    const uint8_t *p = msg->payload;
    uint16_t count = static_cast<uint16_t>(p[81] | p[82] << 8);
    // The path must end within its field; without a zero byte there the request is refused instead
    // of being cut short.
    const void *end = memchr(p + 1, 0, QVLINK_UPLOAD_PATH);
    char path[QVLINK_UPLOAD_PATH + 1] = {};
    if (end) memcpy(path, p + 1, static_cast<size_t>(static_cast<const uint8_t *>(end) - (p + 1)));
    if (!end || !upload_path_ok(path) || count == 0 || count > QVLINK_UPLOAD_MAX_CHUNKS) {
        console_infof(MOD_LINK, "qvlink file refused\r\n");
        send_upload_status(channel, 0, 3);
        return;
    }
    // Clearing the first count flags is enough, because neither the scan nor the chunk handler
    // goes beyond expected.
    memset(g_up_have, 0, count);
    memcpy(g_up.path, path, sizeof g_up.path);
    g_up.action = p[0];
    g_up.expected = count;
    g_up.received = 0;
    g_up.channel = channel;
    g_up.silence = g_up.progress = g_up.check = 0.0f;
    g_up.active = true;
}

// 6/1: uint16 index (1-based), 200 bytes of data.
void qvlink_on_upload_chunk(int, const qvlink_message_t *msg) {
    if (!g_up.active || g_up.writing) return;
    uint16_t index = static_cast<uint16_t>(msg->payload[0] | msg->payload[1] << 8);
    // Bounds the copy below: expected was limited to QVLINK_UPLOAD_MAX_CHUNKS at the start, so an
    // accepted index stays inside the buffer.
    if (index < 1 || index > g_up.expected) return;
    // Chunks may come in any order, as the index alone gives the place: chunk 3 goes to offset
    // 400. A repeat overwrites the earlier data.
    memcpy(g_up_data + static_cast<size_t>(index - 1) * QVLINK_UPLOAD_CHUNK, msg->payload + 2,
           QVLINK_UPLOAD_CHUNK);
    g_up_have[index - 1] = 1;
    g_up.silence = 0.0f;
    g_up.received++;
}

// 3/0: 0 save (nothing kept apart), 1 clear, 2 clear when addressed here.
void qvlink_on_mission_clear(int, const qvlink_message_t *msg) {
    // While armed, the whole message is ignored, whichever selector it carries.
    if (sensing_links()->armed()) return;
    const uint8_t sel = msg->payload[0];
    bool dbg = console_debug_enabled(MOD_LINK);
    const char *tag = console_tag(MOD_LINK);
    if (sel == 0) {
        if (dbg) console_debugf(MOD_LINK, "[%s][%s]save mission\r\n", tag, k_fn);
    } else if (sel == 1) {
        if (dbg) console_debugf(MOD_LINK, "[%s][%s]clear mission\r\n", tag, k_fn);
        mission_clear();
    } else if (sel == 2 && msg->length >= 5) {
        // The id follows the selector byte, hence the 5 bytes checked above; selectors 0 and 1
        // need just the first byte.
        uint32_t id = get32(msg->payload + 1);
        uint32_t own = sysinfo_device_id();
        if (dbg)
            console_debugf(MOD_LINK, "[%s][%s]clear mission id:%d, %d\r\n", tag, k_fn,
                           static_cast<int>(id), static_cast<int>(own));
        if (id == own) mission_clear();
    }
}

// 3/1: 0xFFFF lists every item, any other index sends that one.
void qvlink_on_mission_get(int channel, const qvlink_message_t *msg) {
    uint16_t index = get16(msg->payload);
    if (index == 0xFFFF) {
        g_mlist.active = true;
        g_mlist.channel = channel;
        g_mlist.total = mission_count();
        // A request during a listing starts it over from the first item, for the channel that
        // asked last.
        g_mlist.next = 1;
        if (console_debug_enabled(MOD_LINK))
            console_debugf(MOD_LINK, "[%s][%s]get all mission:%d\r\n", console_tag(MOD_LINK), k_fn,
                           g_mlist.total);
        return;
    }
    // Checked against the table's capacity and not the current count, so an item beyond the count
    // can be asked for too.
    if (index >= 1 && index <= MISSION_ITEMS) send_item(channel, index);
}

void qvlink_on_mission_set(int, const qvlink_message_t *msg) {
    store_item(msg->payload);
}

// 3/5: device id, then the 19-byte item.
void qvlink_on_mission_set_addressed(int, const qvlink_message_t *msg) {
    // An item meant for another device is dropped without a reply; the id takes the first 4 bytes.
    if (get32(msg->payload) == sysinfo_device_id()) store_item(msg->payload + 4);
}

// 2/8: selector 1 starts at time/10 s of the app clock, 0 stops.
void qvlink_on_mission_run(int, const qvlink_message_t *msg) {
    // The time follows the selector byte: 123 starts at 12.3 s. It is ignored for a stop, and
    // other selectors do nothing.
    uint32_t t = get32(msg->payload + 1);
    if (msg->payload[0] == 1)
        mission_set_status_run(static_cast<float>(t) / 10.0f);
    else if (msg->payload[0] == 0)
        mission_stop();
}

// 2/9: the app's clock in tenths of a second.
void qvlink_on_mission_clock(int, const qvlink_message_t *msg) {
    // 605 stands for 60.5 s.
    mission_clock_update(static_cast<float>(get32(msg->payload)) / 10.0f);
}
