// dronesim: software-in-the-loop world for pilot.
//
// Under the board root named by DRONE_ROOT it serves the IMU, the barometer
// and the motor driver as FUSE character devices, the three serial ports as
// pseudo-terminals (the radio co-processor on ttyS2), optical flow on System
// V queue 1234 and a calibrated accelerometer; then it starts pilot
// (and Skyrelay when built) and flies the vehicle until told to stop, the
// scenario ends or the simulated duration runs out. pilot runs in lockstep
// with the world through a clock page (timeline.h, lockstep.h) unless it is
// asked to keep its own clock. It leaves nothing mounted, no queue and no
// process behind.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "children.h"
#include "common/board_path.h"
#include "core/clock_page.h"
#include "devfs.h"
#include "lockstep.h"
#include "options.h"
#include "peripherals.h"
#include "physics.h"
#include "scenario.h"
#include "simutil.h"
#include "timeline.h"
#include "world.h"

namespace sim {
namespace {

World g_world;
PhysicsParams g_params;
Options g_opt;
Scenario g_scenario;
bool g_have_scenario = false;

// pilot's DEBUG attitude lines go into the trace beside the truth.
void on_pilot_line(const std::string &line) {
    timeline_pilot_line(line);
    const size_t at = line.find("[ATT]att:(");
    double r, p, y;
    if (at == std::string::npos ||
        std::sscanf(line.c_str() + at, "[ATT]att:(%lf,%lf,%lf)", &r, &p, &y) != 3)
        return;
    WorldLock l(&g_world);
    g_world.have_debug_att = true;
    g_world.debug_att[0] = r;
    g_world.debug_att[1] = p;
    g_world.debug_att[2] = y;
}

std::string program_dir() {
    char buf[4096];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return ".";
    buf[n] = '\0';
    std::string s(buf);
    const size_t slash = s.rfind('/');
    return slash == std::string::npos ? "." : s.substr(0, slash);
}

bool write_calibration() {
    const std::string path = board_path("/netPrivate/param_calib");
    if (!g_opt.calibrated) {
        unlink(path.c_str());
        return true;
    }
    FILE *f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const SensorModel &m = g_sensor_model;
    // The one-position calibration on level ground finds exactly the
    // accelerometer's bias: offsets = bias, scales 1.
    std::fprintf(f, "ACC_OFFSET_X %4.4f \r\nACC_OFFSET_Y %4.4f \r\nACC_OFFSET_Z %4.4f \r\n",
                 m.accel_bias[0], m.accel_bias[1], m.accel_bias[2]);
    std::fprintf(f, "ACC_SCALE_X 1.0000 \r\nACC_SCALE_Y 1.0000 \r\nACC_SCALE_Z 1.0000 \r\n");
    std::fprintf(f, "ACC_CALIB_STATUS 1.0000 \r\nACC_CALIB_MODE 0.0000 \r\n");
    std::fprintf(f, "MAG_OFFSET_X 0.0000 \r\nMAG_OFFSET_Y 0.0000 \r\nMAG_OFFSET_Z 0.0000 \r\n");
    std::fprintf(f, "MAG_RADIUS 468.0000 \r\nMAG_CALIB_STATUS 0.0000 \r\n");
    return std::fclose(f) == 0;
}

const char *const kDeviceNames[] = {"icm_imu", "dps280", "STM8s"};

std::string speed_text(double speed) {
    if (speed <= 0) return "unpaced";
    char buf[32];
    std::snprintf(buf, sizeof(buf), "%gx", speed);
    return buf;
}

// The CPU that pilot-main, the FUSE thread and the stepper share in
// lockstep: they only ever run one at a time, and handing the turn over on
// one CPU costs far less than waking another. It is the CPU this thread runs
// on, or else the first one the process may use; -1 when there is none.
int lockstep_cpu(cpu_set_t *one) {
    cpu_set_t allowed;
    CPU_ZERO(one);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return -1;
    int cpu = sched_getcpu();
    if (cpu < 0 || cpu >= CPU_SETSIZE || !CPU_ISSET(cpu, &allowed)) {
        cpu = -1;
        for (int i = 0; i < CPU_SETSIZE && cpu < 0; i++)
            if (CPU_ISSET(i, &allowed)) cpu = i;
    }
    if (cpu >= 0) CPU_SET(cpu, one);
    return cpu;
}

bool start_stepper(const TimelineConfig &tc, bool *stepping, bool *realtime) {
    *stepping = timeline_start(tc, realtime);
    if (!*stepping) {
        say("cannot start the simulation thread");
        return false;
    }
    say("physics: 1 ms steps %s, hover output %.3f",
        *realtime ? "at real-time priority 97" : "at normal priority",
        physics_hover_output(g_params, 8.0 - g_params.batt_internal * 0.5));
    return true;
}

// What one run has set up, so that teardown undoes exactly that.
struct RunState {
    sigset_t stop_set;
    std::string mnt;
    bool lockstep = false;
    bool mounted = false;
    bool made_camera = false;
    bool stepping = false;
    bool stepper_rt = false;
    bool pinned = false;
    cpu_set_t saved_cpus;
    int cpu = -1;
    Child pilot, skyrelay;
    TimelineConfig tc;
    std::string err;
};

// 0 when the options, the board root and the scenario are usable, else the
// exit status.
int check_options_and_root(int argc, char **argv) {
    if (!parse_options(argc, argv, &g_opt)) {
        usage();
        return 2;
    }
    std::string root_dir;
    if (common::board_root(&root_dir) != common::BoardRoot::absolute) {
        std::fprintf(
            stderr,
            "dronesim: set DRONE_ROOT to the absolute path of the board root to simulate\n");
        return 2;
    }
    board_set_root(root_dir);
    if (!g_opt.scenario.empty()) {
        std::string err;
        if (!scenario_load(g_opt.scenario.c_str(), &g_scenario, &err)) {
            std::fprintf(stderr, "dronesim: %s: %s\n", g_opt.scenario.c_str(), err.c_str());
            return 2;
        }
        g_have_scenario = true;
    }
    return 0;
}

// Signals end the run in order; every thread inherits the blocked set.
void install_stop_signals(RunState *st) {
    sigemptyset(&st->stop_set);
    sigaddset(&st->stop_set, SIGINT);
    sigaddset(&st->stop_set, SIGTERM);
    sigaddset(&st->stop_set, SIGHUP);
    sigaddset(&st->stop_set, SIGQUIT);
    // A handler as well, so that the signals reach us even when we were
    // started with them ignored or run as the first process of a PID namespace.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    pthread_sigmask(SIG_BLOCK, &st->stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

void start_world(RunState *st) {
    g_sensor_model.ambient_c = g_opt.ambient;
    world_init(&g_world);
    world_seed(g_opt.seed);
    say("board root %s", board_root().c_str());
    for (const char *d : {"/dev", "/netPrivate", "/mnt", "/tmp", "/sys", "/etc", "/proc"})
        make_dirs(board_path(d));
    st->mnt = board_root() + "/.sim/devices";
    st->lockstep = g_opt.start_pilot && !g_opt.free_clock;
}

bool mount_devices_and_place_links(RunState *st) {
    if (!make_dirs(st->mnt)) {
        say("cannot create %s", st->mnt.c_str());
        return false;
    }
    if (!devfs_start(st->mnt.c_str(), &g_world, 98, &st->err)) {
        say("%s", st->err.c_str());
        return false;
    }
    st->mounted = true;
    for (const char *n : kDeviceNames) {
        const std::string dev = std::string("/dev/") + n;
        if (!place_link(dev.c_str(), st->mnt + "/" + n)) {
            say("cannot place %s", dev.c_str());
            return false;
        }
    }
    say("devices: /dev/icm_imu /dev/dps280 /dev/STM8s (FUSE at %s, %s)", st->mnt.c_str(),
        devfs_realtime() ? "real-time priority 98" : "normal priority");
    return true;
}

bool open_peripherals_and_calibrate(const RunState &st) {
    PeripheralConfig pc;
    pc.trace_path = g_opt.trace;
    pc.trace_rate = g_opt.trace_rate;
    pc.status_interval = g_opt.status_interval;
    pc.confirm_serial = st.lockstep;
    pc.uwb = g_opt.uwb;
    pc.uwb_x = g_opt.uwb_x;
    pc.uwb_y = g_opt.uwb_y;
    pc.seed = g_opt.seed;
    if (!peripherals_open(&g_world, pc)) return false;
    if (!write_calibration()) {
        say("cannot write /netPrivate/param_calib");
        return false;
    }
    say(g_opt.calibrated ? "accelerometer calibration written to /netPrivate/param_calib"
                         : "starting uncalibrated");
    return true;
}

// Without lockstep the stepper starts here; with it, the clock page is made
// and this thread moves to the shared CPU so that pilot and the stepper
// started next land there too.
bool start_clock(RunState *st) {
    TimelineConfig &tc = st->tc;
    tc.world = &g_world;
    tc.params = g_params;
    tc.scenario = g_have_scenario ? &g_scenario : nullptr;
    tc.duration = g_opt.duration;
    tc.trace_rate = g_opt.trace_rate;
    tc.speed = g_opt.free_clock ? 1.0 : g_opt.speed;
    tc.paused = g_opt.paused;
    tc.lockstep = st->lockstep;
    tc.pilot = st->lockstep ? &st->pilot : nullptr;
    if (!st->lockstep) return start_stepper(tc, &st->stepping, &st->stepper_rt);
    if (!lockstep_create(board_root() + "/.sim/clock", &st->err)) {
        say("%s", st->err.c_str());
        return false;
    }
    // pilot (a child inherits this thread's CPUs) and the stepper (a thread
    // started from here) go to the shared CPU, then this thread goes back to
    // all of them.
    cpu_set_t one;
    st->cpu = lockstep_cpu(&one);
    if (st->cpu >= 0 && sched_getaffinity(0, sizeof(st->saved_cpus), &st->saved_cpus) == 0 &&
        sched_setaffinity(0, sizeof(one), &one) == 0) {
        st->pinned = true;
        devfs_pin(one);
    } else {
        st->cpu = -1;
    }
    return true;
}

void unpin(RunState *st) {
    if (st->pinned) sched_setaffinity(0, sizeof(st->saved_cpus), &st->saved_cpus);
    st->pinned = false;
}

// pilot, then (in lockstep) the stepper that waits for it.
bool start_pilot(RunState *st) {
    if (g_opt.start_pilot) {
        const std::string path = g_opt.pilot.empty() ? program_dir() + "/pilot" : g_opt.pilot;
        std::vector<std::string> args = {path};
        args.insert(args.end(), g_opt.pilot_args.begin(), g_opt.pilot_args.end());
        std::vector<std::string> env;
        if (st->lockstep) env.push_back(std::string(clock_page::kEnv) + "=" + lockstep_path());
        st->pilot.on_line = on_pilot_line;
        if (!child_start(&st->pilot, "pilot", args, env, st->lockstep)) return false;
    }
    if (st->lockstep && !start_stepper(st->tc, &st->stepping, &st->stepper_rt)) return false;
    unpin(st);
    if (st->lockstep)
        say("clock: lockstep with pilot (%s), speed %s, on CPU %d", lockstep_path().c_str(),
            speed_text(g_opt.speed).c_str(), st->cpu);
    else
        say("clock: %s, speed %s", g_opt.start_pilot ? "pilot on its own clock" : "no pilot",
            speed_text(st->tc.speed > 0 ? st->tc.speed : 1.0).c_str());
    return true;
}

bool start_skyrelay(RunState *st) {
    std::string sky =
        g_opt.skyrelay_path.empty() ? program_dir() + "/Skyrelay" : g_opt.skyrelay_path;
    const bool want =
        g_opt.skyrelay == 1 || (g_opt.skyrelay == -1 && access(sky.c_str(), X_OK) == 0);
    if (!want) return true;
    // Skyrelay's simulated main camera is an empty regular file.
    const int fd =
        open(board_path("/dev/video0").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    st->made_camera = fd >= 0;
    if (fd >= 0) close(fd);
    return child_start(&st->skyrelay, "Skyrelay", {sky});
}

// The exit status: 0 unless pilot fell silent.
int wait_for_end(RunState *st) {
    for (;;) {
        timespec wait = {0, 50000000L};
        const int sig = sigtimedwait(&st->stop_set, nullptr, &wait);
        if (sig > 0) {
            say("signal %d: stopping", sig);
            return 0;
        }
        const TimelineEnd end = timeline_end();
        if (end == TimelineEnd::Duration) {
            say("duration reached: stopping");
            return 0;
        }
        if (end == TimelineEnd::Scenario) {
            say("scenario ended: stopping");
            return 0;
        }
        if (end == TimelineEnd::Silent) {
            say("pilot silent: stopping");
            return 1;
        }
        if (child_poll(&st->pilot)) {
            child_report_end(st->pilot);
            say("pilot ended: stopping");
            return 0;
        }
        if (child_poll(&st->skyrelay)) child_report_end(st->skyrelay);
    }
}

// Programs first (pilot writes its last motor frame on the way out), then
// the world.
void stop_programs(RunState *st) {
    unpin(st);
    if (st->stepping) timeline_stop();
    if (lockstep_active() && !lockstep_report().empty()) say("%s", lockstep_report().c_str());
    child_stop(&st->pilot, SIGINT, 3.0);
    lockstep_end();
    child_stop(&st->skyrelay, SIGTERM, 5.0);
    WorldLock l(&g_world);
    say("stopped at t=%.1f: %llu motor frames (%llu non-zero), %llu IMU reads, %llu barometer "
        "reads",
        sim_time(), static_cast<unsigned long long>(g_world.frames),
        static_cast<unsigned long long>(g_world.nonzero_frames),
        static_cast<unsigned long long>(g_world.imu_reads),
        static_cast<unsigned long long>(g_world.baro_reads));
}

// Then what the world put under the root.
void clear_root(const RunState &st) {
    if (st.mounted) devfs_stop();
    for (const char *n : kDeviceNames)
        unlink(board_path((std::string("/dev/") + n).c_str()).c_str());
    rmdir(st.mnt.c_str());
    peripherals_close();
    lockstep_destroy();
    if (st.made_camera) {
        unlink(board_path("/dev/video0").c_str());
        unlink(board_path("/dev/video0.log").c_str());
    }
    rmdir((board_root() + "/.sim").c_str());
    world_destroy(&g_world);
    say("clean: unmounted, queue removed, no program left");
}

int run(int argc, char **argv) {
    const int bad = check_options_and_root(argc, argv);
    if (bad != 0) return bad;
    RunState st;
    install_stop_signals(&st);
    start_world(&st);
    int rc = 1;
    if (mount_devices_and_place_links(&st) && open_peripherals_and_calibrate(st) &&
        start_clock(&st) && start_pilot(&st) && start_skyrelay(&st)) {
        say("ready%s", g_opt.duration > 0
                           ? ""
                           : (g_have_scenario ? " (until the scenario ends)" : " (Ctrl-C stops)"));
        rc = wait_for_end(&st);
    }
    stop_programs(&st);
    clear_root(st);
    return rc;
}

}  // namespace
}  // namespace sim

int main(int argc, char **argv) {
    return sim::run(argc, argv);
}
