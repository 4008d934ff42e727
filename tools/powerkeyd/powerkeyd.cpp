// powerkeyd: waits for the power key and shuts the board down in order:
// stops the media service and waits for it to end (so open recordings are
// closed, at most about 10 s), unmounts the settings partition and powers
// off.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/board_path.h"
#include "common/deadline.h"
#include "common/spawn.h"

namespace {

// Fixed board paths live under DRONE_ROOT when it is set (host test runs);
// on the board it is unset and paths are used as they are.
std::string board_path(const char *path) {
    return common::board_path(path);
}

// Runs a tool by name with an argument vector: default scheduling, empty
// signal mask. Returns its exit status, or -1 when it could not be run.
int run_tool(const char *const argv[]) {
    return common::spawn_status(common::spawn_run(argv));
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

// Whether the process whose /proc folder is `dir` is a live "Skyrelay" (one
// that has ended but is not yet reaped counts as gone).
bool is_live_media_service(const std::string &dir) {
    char buf[512];
    int fd = open((dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    if (std::string(buf) != "Skyrelay\n") return false;
    fd = open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    std::string stat(buf);
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    char state = stat[paren + 2];
    return state != 'Z' && state != 'X';
}

bool media_service_running() {
    std::string proc = board_path("/proc");
    DIR *d = opendir(proc.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        if (name[0] < '1' || name[0] > '9' || name[strspn(name, "0123456789")] != '\0') continue;
        if (is_live_media_service(proc + "/" + name)) {
            found = true;
            break;
        }
    }
    closedir(d);
    return found;
}

double seconds_since(const struct timespec &start) {
    return static_cast<double>(common::ts_diff_ns(common::clock_now(), start)) / 1e9;
}

// The media service closes its recording when it stops: wait at least 1 s
// and until no Skyrelay is left, at most MEDIA_STOP_MAX_S in all.
const double MEDIA_STOP_MAX_S = 10.0;

void media_service_wait() {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    sleep(1);
    while (seconds_since(start) < MEDIA_STOP_MAX_S && media_service_running()) usleep(50 * 1000);
}

void shutdown_board() {
    const char *const stop_media[] = {"killall", "Skyrelay", "-s", "SIGTERM", nullptr};
    run_tool(stop_media);
    media_service_wait();
    sync();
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
