// dronesim: software-in-the-loop world for pilot.
//
// Under the board root named by DRONE_ROOT it serves the IMU, the barometer
// and the motor driver as FUSE character devices, the three serial ports as
// pseudo-terminals (the radio co-processor on ttyS2), optical flow on System
// V queue 1234 and a calibrated accelerometer; then it starts pilot
// (and Skyrelay when built) and flies the vehicle in real time until told to
// stop, the scenario ends or the duration runs out. It leaves nothing
// mounted, no queue and no process behind.
#include <fcntl.h>
#include <pthread.h>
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
#include "devfs.h"
#include "peripherals.h"
#include "physics.h"
#include "scenario.h"
#include "simutil.h"
#include "world.h"

namespace sim {
namespace {

// ---- options ---------------------------------------------------------------

struct Options {
    std::string scenario;
    double duration = -1;
    std::string trace;
    double trace_rate = 100;
    double status_interval = 1.0;
    bool calibrated = true;
    bool start_pilot = true;
    std::string pilot;
    int skyrelay = -1;  // -1: when built
    std::string skyrelay_path;
    std::vector<std::string> pilot_args;
};

void usage() {
    std::fprintf(
        stderr,
        "usage: dronesim [options] [-- pilot arguments]\n"
        "  the board root is the directory in DRONE_ROOT\n"
        "  --scenario FILE     replay the timed actions of FILE; ends at its 'end'\n"
        "  --duration SECONDS  end by itself after this time\n"
        "  --trace FILE        record the run to a CSV file\n"
        "  --trace-rate HZ     trace lines per second (default 100)\n"
        "  --status SECONDS    interval of the status line (default 1, 0: none)\n"
        "  --uncalibrated      start with no accelerometer calibration\n"
        "  --no-pilot          serve the devices only\n"
        "  --pilot PATH        the pilot program (default: next to dronesim)\n"
        "  --skyrelay PATH     also start this Skyrelay (default: next to dronesim, when built)\n"
        "  --no-skyrelay       do not start Skyrelay\n");
}

bool parse_double(const char *s, double *v) {
    char *end = nullptr;
    *v = std::strtod(s, &end);
    return end && *end == '\0' && std::isfinite(*v);
}

bool parse_options(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char **out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        if (a == "--") {
            for (int k = i + 1; k < argc; k++) o->pilot_args.push_back(argv[k]);
            break;
        } else if (a == "--scenario" && value(&v)) {
            o->scenario = v;
        } else if (a == "--duration" && value(&v)) {
            if (!parse_double(v, &o->duration) || o->duration <= 0) return false;
        } else if (a == "--trace" && value(&v)) {
            o->trace = v;
        } else if (a == "--trace-rate" && value(&v)) {
            if (!parse_double(v, &o->trace_rate) || o->trace_rate <= 0 || o->trace_rate > 1000)
                return false;
        } else if (a == "--status" && value(&v)) {
            if (!parse_double(v, &o->status_interval) || o->status_interval < 0) return false;
        } else if (a == "--uncalibrated") {
            o->calibrated = false;
        } else if (a == "--no-pilot") {
            o->start_pilot = false;
        } else if (a == "--pilot" && value(&v)) {
            o->pilot = v;
        } else if (a == "--skyrelay" && value(&v)) {
            o->skyrelay = 1;
            o->skyrelay_path = v;
        } else if (a == "--no-skyrelay") {
            o->skyrelay = 0;
        } else {
            return false;
        }
    }
    return true;
}

// ---- the world -------------------------------------------------------------------

World g_world;
PhysicsParams g_params;
Options g_opt;
Scenario g_scenario;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_scenario_done{false};
std::atomic<bool> g_have_scenario{false};

// Scenario actions that change the world's switches (not the body).
void apply_switch(const Action &a, double t) {
    WorldLock l(&g_world);
    switch (a.kind) {
        case ActionKind::Key:
            g_world.key = static_cast<int>(a.v[0]);
            g_world.subcode = a.n > 1 ? static_cast<int>(a.v[1]) : 0;
            g_world.key_seq++;
            break;
        case ActionKind::Sticks:
            for (int k = 0; k < 4; k++) g_world.sticks[k] = std::clamp(a.v[k], -1.0, 1.0);
            break;
        case ActionKind::Remote:
            g_world.remote_on = a.on;
            break;
        case ActionKind::Cut:
            g_world.cut[static_cast<int>(a.sensor)] = true;
            g_world.cut_until[static_cast<int>(a.sensor)] = a.n > 0 ? t + a.v[0] : -1;
            break;
        case ActionKind::AccelError:
            g_world.accel_error = a.v[0];
            break;
        case ActionKind::Restore:
            g_world.cut[static_cast<int>(a.sensor)] = false;
            g_world.cut_until[static_cast<int>(a.sensor)] = -1;
            break;
        default:
            break;
    }
}

const char *action_name(ActionKind k) {
    static const char *const names[] = {"hold",  "release",     "key",     "sticks", "remote",
                                        "cut",   "restore",     "battery", "wind",   "gust",
                                        "carry", "accel_error", "end"};
    return names[static_cast<int>(k)];
}

struct Body {
    PhysicsState s;
    Vec3 wind, gust;
    double gust_start = 0, gust_len = 0;
};

void apply_action(const Action &a, Body *b) {
    PhysicsState &s = b->s;
    switch (a.kind) {
        case ActionKind::Hold: {
            double r, p, y;
            quat_to_euler_deg(s.q, &r, &p, &y);
            physics_hold(&s, a.v[0], a.v[1], a.n > 2 ? a.v[2] : (s.held ? s.hold_target[2] : y));
            break;
        }
        case ActionKind::Release:
            physics_release(&s);
            break;
        case ActionKind::Carry:
            physics_carry(&s, a.v[0], a.v[1], a.v[2], a.v[3]);
            break;
        case ActionKind::Battery:
            s.batt_open = a.v[0];
            break;
        case ActionKind::Wind:
            b->wind = {a.v[0], a.v[1], a.v[2]};
            break;
        case ActionKind::Gust:
            b->gust = {a.v[0], a.v[1], a.v[2]};
            b->gust_start = s.t;
            b->gust_len = a.v[3];
            break;
        case ActionKind::End:
            g_scenario_done.store(true);
            break;
        default:
            apply_switch(a, s.t);
            break;
    }
}

// Physics at 1 kHz in real time, with the scenario's timeline.
void *physics_thread(void *) {
    constexpr double dt = 0.001;
    Body b;
    physics_init(&b.s, g_params);
    PhysicsState &s = b.s;
    Environment env;
    double temp = g_sensor_model.ambient_c;
    size_t next_action = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_stop.load()) {
        double cmd[4];
        int aux;
        {
            WorldLock l(&g_world);
            std::copy(g_world.cmd, g_world.cmd + 4, cmd);
            aux = g_world.aux;
        }
        Action live[16];
        const int nlive = peripherals_take_live(live, 16);
        while (next_action < g_scenario.actions.size() &&
               g_scenario.actions[next_action].time <= s.t) {
            const Action &a = g_scenario.actions[next_action++];
            say("t=%.2f scenario line %d: %s", s.t, a.line, action_name(a.kind));
            apply_action(a, &b);
        }
        for (int i = 0; i < nlive; i++) {
            say("t=%.2f control: %s", s.t, action_name(live[i].kind));
            apply_action(live[i], &b);
        }
        if (g_have_scenario.load() && next_action >= g_scenario.actions.size())
            g_scenario_done.store(true);
        // A gust rises and falls as half a sine.
        double gs = 0;
        if (b.gust_len > 0 && s.t - b.gust_start < b.gust_len)
            gs = std::sin(M_PI * (s.t - b.gust_start) / b.gust_len);
        env.wind = {b.wind.x + b.gust.x * gs, b.wind.y + b.gust.y * gs, b.wind.z + b.gust.z * gs};

        physics_step(&s, g_params, env, cmd, dt);
        world_thermal_step(&temp, aux, dt);
        {
            WorldLock l(&g_world);
            g_world.truth.s = s;
            quat_to_euler_deg(s.q, &g_world.truth.roll, &g_world.truth.pitch, &g_world.truth.yaw);
            g_world.truth.imu_temp = temp;
        }
        sleep_until(&next, 1000000L);
        catch_up(&next, 50000000L);
    }
    return nullptr;
}

// pilot's DEBUG attitude lines go into the trace beside the truth.
void on_pilot_line(const std::string &line) {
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

int run(int argc, char **argv) {
    if (!parse_options(argc, argv, &g_opt)) {
        usage();
        return 2;
    }
    const char *root = getenv("DRONE_ROOT");
    if (!root || !*root || root[0] != '/') {
        std::fprintf(
            stderr,
            "dronesim: set DRONE_ROOT to the absolute path of the board root to simulate\n");
        return 2;
    }
    std::string root_dir = root;
    while (root_dir.size() > 1 && root_dir.back() == '/') root_dir.pop_back();
    board_set_root(root_dir);
    if (!g_opt.scenario.empty()) {
        std::string err;
        if (!scenario_load(g_opt.scenario.c_str(), &g_scenario, &err)) {
            std::fprintf(stderr, "dronesim: %s: %s\n", g_opt.scenario.c_str(), err.c_str());
            return 2;
        }
        g_have_scenario.store(true);
    }

    // Signals end the run in order; every thread inherits the blocked set.
    sigset_t stop_set;
    sigemptyset(&stop_set);
    sigaddset(&stop_set, SIGINT);
    sigaddset(&stop_set, SIGTERM);
    sigaddset(&stop_set, SIGHUP);
    sigaddset(&stop_set, SIGQUIT);
    // A handler as well, so that the signals reach us even when we were
    // started with them ignored or run as the first process of a PID namespace.
    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(s, &sa, nullptr);
    pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
    signal(SIGPIPE, SIG_IGN);

    world_init(&g_world);
    say("board root %s", board_root().c_str());
    for (const char *d : {"/dev", "/netPrivate", "/mnt", "/tmp", "/sys", "/etc", "/proc"})
        make_dirs(board_path(d));
    const std::string mnt = board_root() + "/.sim/devices";
    int rc = 1;
    bool mounted = false;
    bool made_camera = false;
    Child pilot, skyrelay;
    pthread_t physics;
    bool physics_up = false, io_up = false, physics_rt = false;
    std::string err;
    double t_start = now_mono();

    if (!make_dirs(mnt)) {
        say("cannot create %s", mnt.c_str());
        goto teardown;
    }
    if (!devfs_start(mnt.c_str(), &g_world, 98, &err)) {
        say("%s", err.c_str());
        goto teardown;
    }
    mounted = true;
    for (const char *n : kDeviceNames) {
        const std::string dev = std::string("/dev/") + n;
        if (!place_link(dev.c_str(), mnt + "/" + n)) {
            say("cannot place %s", dev.c_str());
            goto teardown;
        }
    }
    say("devices: /dev/icm_imu /dev/dps280 /dev/STM8s (FUSE at %s, %s)", mnt.c_str(),
        devfs_realtime() ? "real-time priority 98" : "normal priority");
    {
        PeripheralConfig pc;
        pc.trace_path = g_opt.trace;
        pc.trace_rate = g_opt.trace_rate;
        pc.status_interval = g_opt.status_interval;
        if (!peripherals_open(&g_world, pc)) goto teardown;
    }
    if (!write_calibration()) {
        say("cannot write /netPrivate/param_calib");
        goto teardown;
    }
    say(g_opt.calibrated ? "accelerometer calibration written to /netPrivate/param_calib"
                         : "starting uncalibrated");

    physics_up = start_thread(&physics, physics_thread, 97, "sim-physics", &physics_rt);
    io_up = physics_up && peripherals_start();
    if (!io_up) {
        say("cannot start the simulation threads");
        goto teardown;
    }
    say("physics: 1 kHz %s, hover output %.3f",
        physics_rt ? "real-time priority 97" : "normal priority",
        physics_hover_output(g_params, 8.0 - g_params.batt_internal * 0.5));
    t_start = now_mono();

    if (g_opt.start_pilot) {
        const std::string path = g_opt.pilot.empty() ? program_dir() + "/pilot" : g_opt.pilot;
        std::vector<std::string> args = {path};
        args.insert(args.end(), g_opt.pilot_args.begin(), g_opt.pilot_args.end());
        pilot.on_line = on_pilot_line;
        if (!child_start(&pilot, "pilot", args)) goto teardown;
    }
    {
        std::string sky =
            g_opt.skyrelay_path.empty() ? program_dir() + "/Skyrelay" : g_opt.skyrelay_path;
        const bool want =
            g_opt.skyrelay == 1 || (g_opt.skyrelay == -1 && access(sky.c_str(), X_OK) == 0);
        if (want) {
            // Skyrelay's simulated main camera is an empty regular file.
            const int fd = open(board_path("/dev/video0").c_str(),
                                O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            made_camera = fd >= 0;
            if (fd >= 0) close(fd);
            if (!child_start(&skyrelay, "Skyrelay", {sky})) goto teardown;
        }
    }
    say("ready%s", g_opt.duration > 0 ? ""
                                      : (g_have_scenario.load() ? " (until the scenario ends)"
                                                                : " (Ctrl-C stops)"));

    rc = 0;
    for (;;) {
        timespec wait = {0, 50000000L};
        const int sig = sigtimedwait(&stop_set, nullptr, &wait);
        if (sig > 0) {
            say("signal %d: stopping", sig);
            break;
        }
        if (g_opt.duration > 0 && now_mono() - t_start >= g_opt.duration) {
            say("duration reached: stopping");
            break;
        }
        if (g_scenario_done.load()) {
            say("scenario ended: stopping");
            break;
        }
        if (child_poll(&pilot)) {
            child_report_end(pilot);
            say("pilot ended: stopping");
            break;
        }
        if (child_poll(&skyrelay)) child_report_end(skyrelay);
    }

teardown:
    // Programs first (pilot writes its last motor frame on the way out),
    // then the world, then what it put under the root.
    child_stop(&pilot, SIGINT, 3.0);
    child_stop(&skyrelay, SIGTERM, 5.0);
    g_stop.store(true);
    if (io_up) peripherals_stop();
    if (physics_up) pthread_join(physics, nullptr);
    {
        WorldLock l(&g_world);
        say("stopped at t=%.1f: %llu motor frames (%llu non-zero), %llu IMU reads, %llu barometer "
            "reads",
            g_world.truth.s.t, static_cast<unsigned long long>(g_world.frames),
            static_cast<unsigned long long>(g_world.nonzero_frames),
            static_cast<unsigned long long>(g_world.imu_reads),
            static_cast<unsigned long long>(g_world.baro_reads));
    }
    if (mounted) devfs_stop();
    for (const char *n : kDeviceNames)
        unlink(board_path((std::string("/dev/") + n).c_str()).c_str());
    rmdir(mnt.c_str());
    peripherals_close();
    if (made_camera) {
        unlink(board_path("/dev/video0").c_str());
        unlink(board_path("/dev/video0.log").c_str());
    }
    rmdir((board_root() + "/.sim").c_str());
    world_destroy(&g_world);
    say("clean: unmounted, queue removed, no program left");
    return rc;
}

}  // namespace
}  // namespace sim

int main(int argc, char **argv) {
    return sim::run(argc, argv);
}
