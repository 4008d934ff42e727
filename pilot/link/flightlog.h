// Binary flight log: /mnt/log.bin, or /tmp/log.bin when the card cannot
// be used (records described in flightlog_records.h).
//
// pilot-main produces the records that are due each pass (log_update):
// built on the stack, copied into the 51 200-byte staging buffer, then
// handed over to the write buffer when its lock is free (try-lock only, so
// the loop never waits). Every INFO and ERR console line becomes a MSG
// record, from whatever thread prints it; such appends hold a
// priority-inheriting lock for the copy only. The thread pilot-log wakes
// every 20 ms, copies the write buffer out under its lock, writes it
// outside the lock (short writes continue until all is written or an
// error occurs), fsyncs every 0.5 s and stops growing the file at 10 MiB,
// on a record boundary, while production goes on. Records are lost only
// while both buffers are full, and none is ever cut in the file. Until a
// file opens (retried every second), records wait in the buffers and
// follow the header once it is written. At a normal stop (the run flag
// drops) both buffers are written, the file is synced, then closed.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t LOG_BUFFER_SIZE = 51200;
constexpr long LOG_SIZE_LIMIT = 10485760;  // 10 MiB

int log_param_init();
int log_init();
void log_update(float dt);
// Appends one record to the staging buffer (any thread); 0 when it does
// not fit and was dropped.
int log_append(const uint8_t *record, size_t len);
// Entry of the thread pilot-log.
void *log_thread_main(void *arg);
// Exit step on pilot-main: hands over what is staged and waits (at most
// `timeout_ms`) until the log thread has written, synced and closed.
int log_exit();
int log_wait_closed(int timeout_ms);
// 1 when the log went to /tmp/log.bin.
int log_location_is_tmp();

// Seconds since log_init (the records' T).
float log_time();

// Counters for tests and the bench.
struct log_stats_t {
    uint64_t produced, dropped, written;  // records, records, bytes
    uint32_t handovers, busy;             // hand-overs done, found locked
};
log_stats_t log_stats();

// What the producers read (flightlog_sources.cpp): fills the field values
// of `type` in format order; 0 when the type has no source.
int log_source_fill(uint8_t type, float *values);
int log_source_armed();
int log_source_mode();
