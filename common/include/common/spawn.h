// Starting child processes the one way every program here does it.
//
// A child is started from an argument vector, never through a shell unless
// the caller names "sh" itself. It gets an empty signal mask, default signal
// dispositions and normal scheduling (SCHED_OTHER), whatever the calling
// thread has blocked or however real-time it runs. argv[0] is looked up
// through PATH unless it contains a slash.
//
//   const char *const argv[] = {"blockdev", "--flushbufs", dev, nullptr};
//   int rc = common::spawn_status(common::spawn_run(argv));
#pragma once

#include <sys/types.h>

namespace common {

struct SpawnOptions {
    int stdout_fd = -1;          // when >= 0, the child's standard output
    int stderr_fd = -1;          // when >= 0, the child's standard error
    char *const *env = nullptr;  // the child's environment; null: this process's
};

struct SpawnResult {
    int error = 0;       // errno of a failed start or wait; 0 otherwise
    int exit_code = -1;  // 0-255 when the child exited, -1 otherwise
    int signal = 0;      // the signal that ended the child, 0 otherwise
};

// Starts argv (ending with a null pointer). Returns 0 and stores the child's
// pid, or returns the errno of the failure (EINVAL for an empty argv).
int spawn_start(pid_t *pid, const char *const argv[], const SpawnOptions *options = nullptr);

// Waits for the child to end (retrying on EINTR).
SpawnResult spawn_wait(pid_t pid);

// Starts argv and waits for it.
SpawnResult spawn_run(const char *const argv[], const SpawnOptions *options = nullptr);

// The exit code, or -1 when the child could not run or ended on a signal.
int spawn_status(const SpawnResult &r);

// The exit code, 128 + the signal number when the child was killed, or -1
// when it could not run.
int spawn_status_with_signal(const SpawnResult &r);

}  // namespace common
