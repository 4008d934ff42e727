// Storage worker: the thread that writes the files of the flash partition
// and runs the flush and reboot tools, so that the 2 ms loop never waits on
// the disk or on a child process.
//
// Each file has one slot; posting copies the new content into the slot and
// returns at once (a newer post of the same file replaces one that was not
// written yet). The worker writes every file atomically: a temporary file
// in the same folder, fsync, rename, fsync of the folder; a power cut
// leaves the old file or the new one. Before the worker is started (the
// registration and init phases, unit tests) posts are carried out in the
// calling thread.
#pragma once

#include <cstddef>

enum IoFile {
    IO_PARAM,       // /netPrivate/param
    IO_CALIB,       // /netPrivate/param_calib
    IO_RECORD_USE,  // /netPrivate/record_use
    IO_WPA_CONF,    // /netPrivate/wpa_supplicant.conf
    IO_WIFI_ACTOR,  // /netPrivate/wifiActor
    IO_FILE_COUNT,
};

// Called in the worker once the file is written (ok = 1) or could not be
// (ok = 0).
typedef void (*IoDone)(int ok);

// Largest content of one file.
size_t io_capacity(IoFile file);

// Queues `len` bytes as the new content of `file`; with `flush` the
// partition is flushed after it. Returns 1, or 0 when the content does not
// fit (nothing is queued).
int io_post_file(IoFile file, const void *data, size_t len, int flush, IoDone done);

// Queues a flush of the partition (sync, then the block device flush).
void io_post_flush();

// Queues a reboot: flush, 1 s pause, "reboot". Runs after every file
// queued before it.
void io_post_reboot();

// Queues a call of `task` in the worker (reads and writes of other modules
// that must not run on the loop). A task already queued and not yet started
// is not queued twice. At most IO_TASK_MAX different tasks wait at once;
// returns 0 when none more fits.
typedef void (*IoTask)();
constexpr int IO_TASK_MAX = 4;
int io_post_task(IoTask task);

// Starts the worker thread "pilot-io" at normal priority. Returns 1 on
// success; on failure posts keep being carried out in the caller.
int io_worker_start();

// Waits until everything queued is done, at most `timeout_ms`. Returns 1
// when idle.
int io_worker_drain(int timeout_ms);

// The file writer and flush the worker uses, for callers that are allowed
// to block. write_file_atomic returns 1 on success.
int write_file_atomic(const char *host_path, const void *data, size_t len, unsigned mode);
void storage_flush_now();
