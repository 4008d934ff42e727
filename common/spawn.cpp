/*
 * Starts children with posix_spawnp and collects them with waitpid. spawn_start checks the
 * arguments and owns the attribute object, spawn_with fills it and launches, and spawn_run joins
 * start and wait. Failures travel as errno values in the result, which the two status functions
 * reduce to one number.
 */
#include "common/spawn.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

extern char **environ;

namespace common {

namespace {

int spawn_with(pid_t *pid, const char *const argv[], const SpawnOptions *options,
               posix_spawnattr_t *attr) {
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(attr, &none);
    // An ignored signal stays ignored across exec, so all signals are listed for resetting to
    // their defaults.
    posix_spawnattr_setsigdefault(attr, &all);
    struct sched_param sp = {};
    posix_spawnattr_setschedpolicy(attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(attr, &sp);
    // The attributes set above take effect only through these flags; a new attribute needs its
    // flag here too.
    posix_spawnattr_setflags(
        attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_t *actions = nullptr;
    if (options && (options->stdout_fd >= 0 || options->stderr_fd >= 0)) {
        if (posix_spawn_file_actions_init(&fa) != 0) return ENOMEM;
        actions = &fa;
        if (options->stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options->stdout_fd, 1);
        if (options->stderr_fd >= 0) posix_spawn_file_actions_adddup2(&fa, options->stderr_fd, 2);
    }
    char *const *env = options && options->env ? options->env : environ;
    const int rc = posix_spawnp(pid, argv[0], actions, attr, const_cast<char *const *>(argv), env);
    if (actions) posix_spawn_file_actions_destroy(actions);
    return rc;
}

}  // namespace

int spawn_start(pid_t *pid, const char *const argv[], const SpawnOptions *options) {
    if (pid == nullptr || argv == nullptr || argv[0] == nullptr || argv[0][0] == '\0')
        return EINVAL;
    posix_spawnattr_t attr;
    int rc = posix_spawnattr_init(&attr);
    if (rc != 0) return rc;
    rc = spawn_with(pid, argv, options, &attr);
    posix_spawnattr_destroy(&attr);
    // The pid is unspecified after a failed spawn, so it gets a value that cannot name a child.
    if (rc != 0) *pid = -1;
    return rc;
}

SpawnResult spawn_wait(pid_t pid) {
    SpawnResult r;
    int status = 0;
    // Without WUNTRACED, waitpid reports only a child that has ended, so one successful call is
    // enough.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r.error = errno;
            return r;
        }
    }
    // Only one of the two conditions can hold; the other field keeps its default.
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    return r;
}

SpawnResult spawn_run(const char *const argv[], const SpawnOptions *options) {
    pid_t pid = -1;
    const int rc = spawn_start(&pid, argv, options);
    if (rc != 0) {
        SpawnResult r;
        r.error = rc;
        return r;
    }
    return spawn_wait(pid);
}

int spawn_status(const SpawnResult &r) {
    return r.error == 0 ? r.exit_code : -1;
}

int spawn_status_with_signal(const SpawnResult &r) {
    if (r.error != 0) return -1;
    // A child killed by signal 9 gives 137, as in a shell.
    if (r.signal != 0) return 128 + r.signal;
    return r.exit_code;
}

}  // namespace common
