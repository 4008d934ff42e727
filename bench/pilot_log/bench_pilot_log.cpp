// The flight log as pilot-main sees it, armed outside mode 6.
//
//   bench_pilot_log [SECONDS]     (default 10)
//
// Runs log_update (record production and the hand-over) every 2 ms for
// SECONDS with the log thread writing into a temporary board root, then
// prints the log's rate in bytes per second of flight and the cost of each
// pass: p50, p99 and max in microseconds. As root the log thread runs with
// its real-time priority (FIFO 20) as on the board; the producing thread
// runs at normal priority.
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/loop.h"
#include "link/flightlog.h"
#include "sensing/links.h"

namespace {

int always_armed() {
    return 1;
}

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

struct Run {
    double seconds;
    std::vector<double> pass_us;
};

void *main_loop(void *arg) {
    Run &run = *static_cast<Run *>(arg);
    int passes = static_cast<int>(run.seconds / 0.002);
    run.pass_us.reserve(static_cast<size_t>(passes));
    for (int i = 0; i < passes; i++) {
        double t0 = now_us();
        log_update(0.002f);
        run.pass_us.push_back(now_us() - t0);
        usleep(2000);
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    Run run{argc > 1 ? atof(argv[1]) : 10.0, {}};
    if (run.seconds <= 0) run.seconds = 10.0;
    char tmpl[] = "/tmp/bench-pilot-log-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string root = tmpl;
    std::string mnt = root + "/mnt";
    if (mkdir(mnt.c_str(), 0755) != 0) return 1;
    setenv("DRONE_ROOT", root.c_str(), 1);
    console_init();
    console_set_level(0);
    sensing_links_t links = *sensing_links();
    links.armed = always_armed;
    sensing_set_links(&links);
    log_init();
    system_run_start();
    platform_create_thread("pilot-log", 20, 204800, log_thread_main, nullptr, 1);
    usleep(100000);  // the header is written
    log_stats_t before = log_stats();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_t tid;
    pthread_create(&tid, &attr, main_loop, &run);
    pthread_join(tid, nullptr);
    usleep(100000);
    log_stats_t after = log_stats();
    system_run_start();
    std::vector<double> &p = run.pass_us;
    std::sort(p.begin(), p.end());
    printf("armed log rate: %.0f B/s of flight (%llu records, %llu dropped)\n",
           static_cast<double>(after.written - before.written) / run.seconds,
           static_cast<unsigned long long>(after.produced - before.produced),
           static_cast<unsigned long long>(after.dropped));
    printf(
        "log_update + hand-over per pass: p50 %.2f us, p99 %.2f us, max %.1f us (%zu passes, "
        "%u hand-overs, %u found busy)\n",
        p[p.size() / 2], p[p.size() * 99 / 100], p.back(), p.size(), after.handovers, after.busy);
    std::string cmd = "rm -rf " + root;
    return system(cmd.c_str()) == 0 ? 0 : 1;
}
