#include "core/board.h"

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

const char *board_path(BoardPath &out, const char *path) {
    const char *root = getenv("DRONE_ROOT");
    if (!root) root = "";
    int n = snprintf(out.text, sizeof out.text, "%s%s", root, path);
    if (n < 0 || static_cast<size_t>(n) >= sizeof out.text) out.text[0] = '\0';
    return out.text;
}

namespace {
std::atomic<BoardSpawnHook> g_spawn_hook{nullptr};
}

void board_set_spawn_hook(BoardSpawnHook hook) {
    g_spawn_hook.store(hook);
}

int board_spawn(const char *const argv[]) {
    BoardSpawnHook hook = g_spawn_hook.load();
    if (hook) return hook(argv);
    posix_spawnattr_t attr;
    if (posix_spawnattr_init(&attr) != 0) return -1;
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    struct sched_param sp = {};
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &sp);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int board_shell(const char *command_line) {
    const char *const argv[] = {"sh", "-c", command_line, nullptr};
    return board_spawn(argv);
}
