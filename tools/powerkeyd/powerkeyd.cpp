// powerkeyd: waits for the power key and shuts the board down in order:
// stops the media service (so open recordings are closed), unmounts the
// settings partition and powers off.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

extern char **environ;

namespace {

// Fixed board paths live under DRONE_ROOT when it is set (host test runs);
// on the board it is unset and paths are used as they are.
std::string board_path(const char *path) {
    const char *root = getenv("DRONE_ROOT");
    return root && *root ? std::string(root) + path : std::string(path);
}

// Runs a tool by name with an argument vector: default scheduling, empty
// signal mask. Returns its exit status, or -1 when it could not be run.
int run_tool(const char *const argv[]) {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER);
    struct sched_param sp = {};
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &sp);
    pid_t pid;
    int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, const_cast<char *const *>(argv), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void daemonize() {
    pid_t pid = fork();
    if (pid > 0) _exit(0);
    setsid();
    pid = fork();
    if (pid > 0) _exit(0);
    struct rlimit rl;
    int max_fd = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                     ? static_cast<int>(rl.rlim_cur)
                     : 1024;
    for (int fd = 0; fd < max_fd; fd++) close(fd);
    if (chdir("/") != 0) { /* nothing to report: the streams are closed */
    }
    umask(0);
}

void shutdown_board() {
    const char *const stop_media[] = {"killall", "Skyrelay", "-s", "SIGTERM", nullptr};
    run_tool(stop_media);
    sleep(1);
    umount(board_path("/netPrivate").c_str());
    const char *const power_off[] = {"poweroff", "-f", nullptr};
    run_tool(power_off);
}

}  // namespace

int main() {
    daemonize();

    int fd = open(board_path("/dev/key_pwr").c_str(), O_RDONLY);
    if (fd < 0) return 1;

    for (;;) {
        unsigned char key = 0;
        ssize_t n = read(fd, &key, 1);
        if (n == 1 && key != 0) break;
        if (n < 0 && errno != EINTR) return 1;  // the device is gone
        if (n == 0) usleep(100 * 1000);         // nothing delivered: no press
    }
    shutdown_board();
    return 0;
}
