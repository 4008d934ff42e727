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
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "devfs.h"
#include "physics.h"
#include "records.h"
#include "scenario.h"
#include "world.h"

extern char** environ;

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
    std::fprintf(stderr,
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

bool parse_double(const char* s, double* v) {
    char* end = nullptr;
    *v = std::strtod(s, &end);
    return end && *end == '\0' && std::isfinite(*v);
}

bool parse_options(int argc, char** argv, Options* o) {
    for (int i = 1; i < argc; i++) {
        const std::string a = argv[i];
        auto value = [&](const char** out) {
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        const char* v = nullptr;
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
            if (!parse_double(v, &o->trace_rate) || o->trace_rate <= 0 || o->trace_rate > 1000) return false;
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

// ---- output ----------------------------------------------------------------

pthread_mutex_t g_out_lock = PTHREAD_MUTEX_INITIALIZER;

void out_line(const char* text, size_t n) {
    pthread_mutex_lock(&g_out_lock);
    fwrite(text, 1, n, stdout);
    fflush(stdout);
    pthread_mutex_unlock(&g_out_lock);
}

__attribute__((format(printf, 1, 2))) void say(const char* fmt, ...) {
    char buf[512];
    int n = std::snprintf(buf, sizeof(buf), "[sim] ");
    va_list ap;
    va_start(ap, fmt);
    n += std::vsnprintf(buf + n, sizeof(buf) - n - 1, fmt, ap);
    va_end(ap);
    n = std::min<int>(n, sizeof(buf) - 2);
    buf[n++] = '\n';
    out_line(buf, n);
}

// ---- board paths and tools -----------------------------------------------------

std::string g_root;

// Board paths live under DRONE_ROOT.
std::string board_path(const char* path) { return g_root + path; }

bool make_dirs(const std::string& path) {
    for (size_t i = 1; i <= path.size(); i++) {
        if (i == path.size() || path[i] == '/') {
            const std::string part = path.substr(0, i);
            if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
        }
    }
    return true;
}

// Puts a symbolic link at a board path, replacing what the root had there.
bool place_link(const char* board, const std::string& target) {
    const std::string p = board_path(board);
    unlink(p.c_str());
    return symlink(target.c_str(), p.c_str()) == 0;
}

// A child with its output on a pipe that a relay thread forwards.
struct Child {
    const char* name = "";
    pid_t pid = -1;
    int out_fd = -1;
    pthread_t relay;
    bool relaying = false;
    int status = 0;
    bool ended = false;
};

bool spawn_child(const std::vector<std::string>& args, Child* c) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    sched_param sp{};
    posix_spawnattr_setschedpolicy(&attr, SCHED_OTHER);
    posix_spawnattr_setschedparam(&attr, &sp);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSCHEDULER);
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&c->pid, argv[0], &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        c->pid = -1;
        return false;
    }
    c->out_fd = pipefd[0];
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
std::atomic<double> g_sim_time{0.0};

struct Locked {
    Locked() { pthread_mutex_lock(&g_world.lock); }
    ~Locked() { pthread_mutex_unlock(&g_world.lock); }
};

double now_mono() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

void sleep_until(timespec* next, long period_ns) {
    next->tv_nsec += period_ns;
    while (next->tv_nsec >= 1000000000L) {
        next->tv_nsec -= 1000000000L;
        next->tv_sec++;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, next, nullptr) == EINTR) {
    }
}

// Resynchronises a periodic timer that fell far behind (the machine stalled).
void catch_up(timespec* next, long limit_ns) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long behind = (now.tv_sec - next->tv_sec) * 1000000000L + (now.tv_nsec - next->tv_nsec);
    if (behind > limit_ns) *next = now;
}

bool start_thread(pthread_t* t, void* (*fn)(void*), int rt_priority, const char* name, bool* realtime) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = -1;
    if (rt_priority > 0) {
        sched_param sp{};
        sp.sched_priority = rt_priority;
        pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
        pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
        pthread_attr_setschedparam(&attr, &sp);
        rc = pthread_create(t, &attr, fn, nullptr);
    }
    pthread_attr_destroy(&attr);
    if (realtime) *realtime = rc == 0;
    if (rc != 0) rc = pthread_create(t, nullptr, fn, nullptr);
    if (rc == 0) pthread_setname_np(*t, name);
    return rc == 0;
}

// Scenario actions that change the world's switches (not the body).
void apply_switch(const Action& a, double t) {
    Locked l;
    switch (a.kind) {
        case ActionKind::Key:
            g_world.key = static_cast<int>(a.v[0]);
            g_world.subcode = a.n > 1 ? static_cast<int>(a.v[1]) : 0;
            g_world.key_seq++;
            break;
        case ActionKind::Sticks:
            for (int k = 0; k < 4; k++) g_world.sticks[k] = std::clamp(a.v[k], -1.0, 1.0);
            break;
        case ActionKind::Remote: g_world.remote_on = a.on; break;
        case ActionKind::Cut:
            g_world.cut[static_cast<int>(a.sensor)] = true;
            g_world.cut_until[static_cast<int>(a.sensor)] = a.n > 0 ? t + a.v[0] : -1;
            break;
        case ActionKind::Restore:
            g_world.cut[static_cast<int>(a.sensor)] = false;
            g_world.cut_until[static_cast<int>(a.sensor)] = -1;
            break;
        default: break;
    }
}

const char* action_name(ActionKind k) {
    static const char* const names[] = {"hold", "release", "key", "sticks", "remote", "cut",
                                        "restore", "battery", "wind", "gust", "end"};
    return names[static_cast<int>(k)];
}

// Actions typed into the live control file, handed to the physics thread.
constexpr int kLiveMax = 32;
Action g_live[kLiveMax];
int g_live_count = 0;  // guarded by the world's lock

struct Body {
    PhysicsState s;
    Vec3 wind, gust;
    double gust_start = 0, gust_len = 0;
};

void apply_action(const Action& a, Body* b) {
    PhysicsState& s = b->s;
    switch (a.kind) {
        case ActionKind::Hold: {
            double r, p, y;
            quat_to_euler_deg(s.q, &r, &p, &y);
            physics_hold(&s, a.v[0], a.v[1], a.n > 2 ? a.v[2] : (s.held ? s.hold_target[2] : y));
            break;
        }
        case ActionKind::Release: physics_release(&s); break;
        case ActionKind::Battery: s.batt_open = a.v[0]; break;
        case ActionKind::Wind: b->wind = {a.v[0], a.v[1], a.v[2]}; break;
        case ActionKind::Gust:
            b->gust = {a.v[0], a.v[1], a.v[2]};
            b->gust_start = s.t;
            b->gust_len = a.v[3];
            break;
        case ActionKind::End: g_scenario_done.store(true); break;
        default: apply_switch(a, s.t); break;
    }
}

// Physics at 1 kHz in real time, with the scenario's timeline.
void* physics_thread(void*) {
    constexpr double dt = 0.001;
    Body b;
    physics_init(&b.s, g_params);
    PhysicsState& s = b.s;
    Environment env;
    double temp = g_sensor_model.ambient_c;
    size_t next_action = 0;
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!g_stop.load()) {
        double cmd[4];
        int aux;
        Action live[kLiveMax];
        int nlive;
        {
            Locked l;
            std::copy(g_world.cmd, g_world.cmd + 4, cmd);
            aux = g_world.aux;
            nlive = g_live_count;
            std::copy(g_live, g_live + nlive, live);
            g_live_count = 0;
        }
        while (next_action < g_scenario.actions.size() && g_scenario.actions[next_action].time <= s.t) {
            const Action& a = g_scenario.actions[next_action++];
            say("t=%.2f scenario line %d: %s", s.t, a.line, action_name(a.kind));
            apply_action(a, &b);
        }
        for (int i = 0; i < nlive; i++) {
            say("t=%.2f control: %s", s.t, action_name(live[i].kind));
            apply_action(live[i], &b);
        }
        if (g_have_scenario.load() && next_action >= g_scenario.actions.size()) g_scenario_done.store(true);
        // A gust rises and falls as half a sine.
        double gs = 0;
        if (b.gust_len > 0 && s.t - b.gust_start < b.gust_len) gs = std::sin(M_PI * (s.t - b.gust_start) / b.gust_len);
        env.wind = {b.wind.x + b.gust.x * gs, b.wind.y + b.gust.y * gs, b.wind.z + b.gust.z * gs};

        physics_step(&s, g_params, env, cmd, dt);
        world_thermal_step(&temp, aux, dt);
        g_sim_time.store(s.t);
        {
            Locked l;
            g_world.truth.s = s;
            quat_to_euler_deg(s.q, &g_world.truth.roll, &g_world.truth.pitch, &g_world.truth.yaw);
            g_world.truth.imu_temp = temp;
        }
        sleep_until(&next, 1000000L);
        catch_up(&next, 50000000L);
    }
    return nullptr;
}

// The live control file: scenario lines without their time, applied at once.
int g_control_rd = -1, g_control_wr = -1;
std::string g_control_path;
std::string g_control_pending;

void read_control() {
    if (g_control_rd < 0) return;
    char buf[512];
    ssize_t n;
    while ((n = read(g_control_rd, buf, sizeof(buf))) > 0) g_control_pending.append(buf, n);
    if (g_control_pending.size() > 4096) g_control_pending.clear();  // no line end: drop it
    size_t nl;
    while ((nl = g_control_pending.find('\n')) != std::string::npos) {
        const std::string line = g_control_pending.substr(0, nl);
        g_control_pending.erase(0, nl + 1);
        Scenario one;
        std::string err;
        if (!scenario_parse("0 " + line + "\n", &one, &err)) {
            say("control: %s", err.substr(err.find(':') + 2).c_str());
            continue;
        }
        Locked l;
        for (const Action& a : one.actions)
            if (g_live_count < kLiveMax) g_live[g_live_count++] = a;
    }
}

// ---- serial ports and the radio co-processor ---------------------------------------

struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the line stays configured between users
    std::string name;
};

Pty g_pty[3];

bool open_pty(Pty* p) {
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) return false;
    const char* n = ptsname(p->master);
    if (!n) return false;
    p->name = n;
    p->slave = open(n, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->slave < 0) return false;
    termios t;
    if (tcgetattr(p->slave, &t) != 0) return false;
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(p->slave, TCSANOW, &t) == 0;
}

void close_pty(Pty* p) {
    if (p->slave >= 0) close(p->slave);
    if (p->master >= 0) close(p->master);
    p->slave = p->master = -1;
}

int g_flow_queue = -1;

// Listening ports of pilot and Skyrelay, announced once each as they appear.
bool port_open(const char* table, int port, bool need_listen) {
    FILE* f = std::fopen(table, "r");
    if (!f) return false;
    char line[512];
    bool found = false;
    if (!std::fgets(line, sizeof(line), f)) {  // header
        std::fclose(f);
        return false;
    }
    while (!found && std::fgets(line, sizeof(line), f)) {
        char local[128], remote[128];
        unsigned st = 0;
        if (std::sscanf(line, "%*d: %127s %127s %x", local, remote, &st) != 3) continue;
        const char* colon = std::strrchr(local, ':');
        if (!colon) continue;
        const int p = static_cast<int>(std::strtol(colon + 1, nullptr, 16));
        found = p == port && (!need_listen || st == 0x0A);
    }
    std::fclose(f);
    return found;
}

struct Announce {
    const char* text;
    int port;
    bool tcp;
    bool done;
};

Announce g_announce[] = {
    {"qvlink: udp port 9696 (server role)", 9696, false, false},
    {"qvlink: tcp port 9697 (server role)", 9697, true, false},
    {"qvlink: udp port 13146 (client role)", 13146, false, false},
    {"Skyrelay JSON commands: tcp 127.0.0.1:4646", 4646, true, false},
    {"Skyrelay live view: rtsp://127.0.0.1:7070/H264VideoSMS", 7070, true, false},
};

void check_ports() {
    for (Announce& a : g_announce) {
        if (a.done) continue;
        const bool open = a.tcp ? port_open("/proc/net/tcp", a.port, true) || port_open("/proc/net/tcp6", a.port, true)
                                : port_open("/proc/net/udp", a.port, false) || port_open("/proc/net/udp6", a.port, false);
        if (open) {
            a.done = true;
            say("%s", a.text);
        }
    }
}

FILE* g_trace = nullptr;

void trace_header() {
    std::fprintf(g_trace,
                 "t,x,y,z,alt,vn,ve,vd,roll,pitch,yaw,p,q,r,fx,fy,fz,cmd0,cmd1,cmd2,cmd3,mot0,mot1,mot2,mot3,"
                 "heater,imu_temp,baro_pa,sonar,flow_x,flow_y,batt_v,held,on_ground,est_roll,est_pitch,est_yaw,"
                 "tel_roll,tel_pitch,tel_yaw\n");
}

void trace_line(const World& w) {
    const PhysicsState& s = w.truth.s;
    double mot[4];
    for (int i = 0; i < kMotors; i++) mot[kFrame[i].channel] = s.motor[i];
    std::fprintf(g_trace,
                 "%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,"
                 "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.1f,%.3f,%.2f,%.2f,%.3f,%d,%d,",
                 s.t, s.pos.x, s.pos.y, s.pos.z, -s.pos.z, s.vel.x, s.vel.y, s.vel.z, w.truth.roll, w.truth.pitch,
                 w.truth.yaw, s.omega.x, s.omega.y, s.omega.z, s.specific_force.x, s.specific_force.y,
                 s.specific_force.z, w.cmd[0], w.cmd[1], w.cmd[2], w.cmd[3], mot[0], mot[1], mot[2], mot[3],
                 w.aux / 249.0, w.truth.imu_temp, w.baro_pa, w.sonar_m, w.flow_rad[0], w.flow_rad[1], s.batt_volts,
                 s.held ? 1 : 0, s.on_ground ? 1 : 0);
    if (w.have_debug_att)
        std::fprintf(g_trace, "%.1f,%.1f,%.1f,", w.debug_att[0], w.debug_att[1], w.debug_att[2]);
    else
        std::fprintf(g_trace, ",,,");
    if (w.telemetry.have_attitude)
        std::fprintf(g_trace, "%.1f,%.1f,%.1f\n", w.telemetry.roll, w.telemetry.pitch, w.telemetry.heading);
    else
        std::fprintf(g_trace, ",,\n");
}

struct FlowSample {
    double vbx, vby, wx, wy, h;
};

// Peripherals at 100 Hz: the radio co-processor (sonar and battery at 25 Hz,
// the remote at 50 Hz, telemetry back), optical flow at 50 Hz with 30 ms
// latency, the trace, the status line and the port announcements.
void* io_thread(void*) {
    constexpr long kTickNs = 10000000L;
    FlowSample history[8] = {};
    unsigned tick = 0;
    int remote_seq = 1;
    int sent_key_seq = 0;
    int key_frames = 0;
    TelemetryParser parser;
    uint64_t last_frames = 0, last_nonzero = 0;
    double last_status = 0;
    const unsigned trace_every = std::max(1u, static_cast<unsigned>(std::lround(100.0 / g_opt.trace_rate)));
    timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    const double t0 = now_mono();
    while (!g_stop.load()) {
        World w;  // a copy of the shared part
        {
            Locked l;
            const double t = g_world.truth.s.t;
            for (int k = 0; k < kSensorCount; k++) {
                if (g_world.cut[k] && g_world.cut_until[k] >= 0 && t >= g_world.cut_until[k]) {
                    g_world.cut[k] = false;
                    g_world.cut_until[k] = -1;
                }
            }
            w = g_world;
        }
        const PhysicsState& s = w.truth.s;
        const double tilt_cos = std::cos(w.truth.roll * M_PI / 180) * std::cos(w.truth.pitch * M_PI / 180);
        const double height = -s.pos.z + 0.03;  // the sensors sit 3 cm above the feet
        const Vec3 vb = rotate_to_body(s.q, s.vel);
        history[tick % 8] = {vb.x, vb.y, s.omega.x, s.omega.y, height / std::max(tilt_cos, 0.2)};

        uint8_t frame[kRadioFrame];
        double sonar = -1;
        if (!w.cut[static_cast<int>(Sensor::Radio)]) {
            if (w.remote_on && tick % 2 == 0) {
                if (w.key_seq != sent_key_seq) {
                    sent_key_seq = w.key_seq;
                    remote_seq = remote_seq % 99 + 1;
                    key_frames = 10;
                }
                const int key = key_frames > 0 ? w.key : 0;
                if (key_frames > 0) key_frames--;
                radio_remote(remote_seq, w.sticks, key, key ? w.subcode : 0, frame);
                if (write(g_pty[2].master, frame, sizeof(frame)) < 0) { /* pilot not reading: dropped */ }
            }
            if (tick % 4 == 1) {
                const bool cut = w.cut[static_cast<int>(Sensor::Sonar)];
                const double range = height / std::max(tilt_cos, 0.2);
                const bool in_range = !cut && range >= 0.03 && range <= 4.5 && tilt_cos > 0.7;
                sonar = in_range ? range : 0;
                radio_sonar_battery(sonar, in_range ? 2000 : 0, s.batt_volts, frame);
                if (write(g_pty[2].master, frame, sizeof(frame)) < 0) { /* dropped */ }
            }
            uint8_t in[256];
            ssize_t n;
            Telemetry tel = w.telemetry;
            while ((n = read(g_pty[2].master, in, sizeof(in))) > 0) telemetry_feed(&parser, &tel, in, n);
            Locked l;
            g_world.telemetry = tel;
            if (sonar >= 0) g_world.sonar_m = sonar;
        }
        for (int k = 0; k < 2; k++) {  // ports 0 and 1 stay quiet; take what pilot sends
            uint8_t in[256];
            while (read(g_pty[k].master, in, sizeof(in)) > 0) {
            }
        }

        if (tick % 2 == 0 && !w.cut[static_cast<int>(Sensor::Flow)] && g_flow_queue >= 0) {
            const FlowSample& f = history[(tick + 8 - 3) % 8];
            const int quality = (f.h > 0.1 && f.h < 4.0) ? 85 : 10;
            FlowMessage m;
            flow_encode(f.vbx, f.vby, f.h, f.wx, f.wy, quality, &m);
            msgsnd(g_flow_queue, &m, kFlowBody, IPC_NOWAIT);  // a full queue drops the sample
            Locked l;
            g_world.flow_rad[0] = f.vbx / std::max(f.h, 0.05) + f.wy;
            g_world.flow_rad[1] = f.vby / std::max(f.h, 0.05) - f.wx;
        }

        if (g_trace && tick % trace_every == 0) trace_line(w);

        const double wall = now_mono() - t0;
        if (g_opt.status_interval > 0 && wall - last_status >= g_opt.status_interval) {
            const double span = wall - last_status;
            last_status = wall;
            char est[96] = "";
            if (w.have_debug_att || w.telemetry.have_attitude) {
                const double* e = w.debug_att;
                const double te[2] = {w.telemetry.roll, w.telemetry.pitch};
                std::snprintf(est, sizeof(est), " estimate %.1f %.1f", w.have_debug_att ? e[0] : te[0],
                              w.have_debug_att ? e[1] : te[1]);
            }
            say("t=%.1f motor frames %.0f/s (%.0f/s non-zero) out %.3f %.3f %.3f %.3f heater %.2f imu %.2fC "
                "alt %.2f att %.1f %.1f %.1f%s",
                s.t, (w.frames - last_frames) / span, (w.nonzero_frames - last_nonzero) / span, w.cmd[0], w.cmd[1],
                w.cmd[2], w.cmd[3], w.aux / 249.0, w.truth.imu_temp, -s.pos.z + 0.0, w.truth.roll, w.truth.pitch,
                w.truth.yaw, est);
            last_frames = w.frames;
            last_nonzero = w.nonzero_frames;
        }
        if (tick % 50 == 0) check_ports();
        read_control();
        tick++;
        sleep_until(&next, kTickNs);
        catch_up(&next, 200000000L);
    }
    return nullptr;
}

// Forwards a child's output line by line and picks up pilot's DEBUG attitude.
void* relay_thread(void* arg) {
    Child* c = static_cast<Child*>(arg);
    std::string pending;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c->out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, n);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, nl + 1);
            pending.erase(0, nl + 1);
            out_line(line.data(), line.size());
            const size_t at = line.find("[ATT]att:(");
            double r, p, y;
            if (at != std::string::npos && std::sscanf(line.c_str() + at, "[ATT]att:(%lf,%lf,%lf)", &r, &p, &y) == 3) {
                Locked l;
                g_world.have_debug_att = true;
                g_world.debug_att[0] = r;
                g_world.debug_att[1] = p;
                g_world.debug_att[2] = y;
            }
        }
    }
    if (!pending.empty()) {
        pending += '\n';
        out_line(pending.data(), pending.size());
    }
    return nullptr;
}

bool start_child(Child* c, const char* name, const std::vector<std::string>& argv) {
    c->name = name;
    if (!spawn_child(argv, c)) {
        say("cannot start %s (%s)", name, argv[0].c_str());
        return false;
    }
    c->relaying = pthread_create(&c->relay, nullptr, relay_thread, c) == 0;
    say("started %s (pid %d)", name, static_cast<int>(c->pid));
    return true;
}

bool child_poll(Child* c) {
    if (c->pid < 0 || c->ended) return false;
    int st;
    const pid_t r = waitpid(c->pid, &st, WNOHANG);
    if (r == c->pid) {
        c->ended = true;
        c->status = st;
        return true;
    }
    return false;
}

void report_end(const Child& c) {
    if (WIFEXITED(c.status))
        say("%s exited with status %d", c.name, WEXITSTATUS(c.status));
    else if (WIFSIGNALED(c.status))
        say("%s ended by signal %d", c.name, WTERMSIG(c.status));
}

// Asks a child to stop with `sig`, then kills it after `grace` seconds.
void stop_child(Child* c, int sig, double grace) {
    if (c->pid < 0) return;
    if (!c->ended) {
        kill(c->pid, sig);
        const double until = now_mono() + grace;
        while (!child_poll(c) && now_mono() < until) usleep(10000);
        if (!c->ended) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &c->status, 0);
            c->ended = true;
        }
        report_end(*c);
    }
    if (c->relaying) pthread_join(c->relay, nullptr);
    c->relaying = false;
    if (c->out_fd >= 0) close(c->out_fd);
    c->out_fd = -1;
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
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    const SensorModel& m = g_sensor_model;
    // The one-position calibration on level ground finds exactly the
    // accelerometer's bias: offsets = bias, scales 1.
    std::fprintf(f, "ACC_OFFSET_X %4.4f \r\nACC_OFFSET_Y %4.4f \r\nACC_OFFSET_Z %4.4f \r\n", m.accel_bias[0],
                 m.accel_bias[1], m.accel_bias[2]);
    std::fprintf(f, "ACC_SCALE_X 1.0000 \r\nACC_SCALE_Y 1.0000 \r\nACC_SCALE_Z 1.0000 \r\n");
    std::fprintf(f, "ACC_CALIB_STATUS 1.0000 \r\nACC_CALIB_MODE 0.0000 \r\n");
    std::fprintf(f, "MAG_OFFSET_X 0.0000 \r\nMAG_OFFSET_Y 0.0000 \r\nMAG_OFFSET_Z 0.0000 \r\n");
    std::fprintf(f, "MAG_RADIUS 468.0000 \r\nMAG_CALIB_STATUS 0.0000 \r\n");
    return std::fclose(f) == 0;
}

const char* const kDeviceNames[] = {"icm_imu", "dps280", "STM8s"};

int run(int argc, char** argv) {
    if (!parse_options(argc, argv, &g_opt)) {
        usage();
        return 2;
    }
    const char* root = getenv("DRONE_ROOT");
    if (!root || !*root || root[0] != '/') {
        std::fprintf(stderr, "dronesim: set DRONE_ROOT to the absolute path of the board root to simulate\n");
        return 2;
    }
    g_root = root;
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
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
    say("board root %s", g_root.c_str());
    for (const char* d : {"/dev", "/netPrivate", "/mnt", "/tmp", "/sys", "/etc", "/proc"})
        make_dirs(board_path(d));
    const std::string mnt = g_root + "/.sim/devices";
    int rc = 1;
    bool mounted = false;
    Child pilot, skyrelay;
    pthread_t physics, io;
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
    for (const char* n : kDeviceNames) {
        const std::string dev = std::string("/dev/") + n;
        if (!place_link(dev.c_str(), mnt + "/" + n)) {
            say("cannot place %s", dev.c_str());
            goto teardown;
        }
    }
    say("devices: /dev/icm_imu /dev/dps280 /dev/STM8s (FUSE at %s, %s)", mnt.c_str(),
        devfs_realtime() ? "real-time priority 98" : "normal priority");
    for (int k = 0; k < 3; k++) {
        const std::string dev = "/dev/ttyS" + std::to_string(k);
        if (!open_pty(&g_pty[k]) || !place_link(dev.c_str(), g_pty[k].name)) {
            say("cannot set up %s as a pseudo-terminal", dev.c_str());
            goto teardown;
        }
        say("serial: %s -> %s%s", dev.c_str(), g_pty[k].name.c_str(),
            k == 2 ? " (radio co-processor)" : " (quiet)");
    }
    g_flow_queue = msgget(kFlowQueueKey, IPC_CREAT | 0666);
    if (g_flow_queue < 0) {
        say("cannot create the flow queue %d: %s", kFlowQueueKey, std::strerror(errno));
        goto teardown;
    }
    {
        FlowMessage old;
        while (msgrcv(g_flow_queue, &old, kFlowBody, 0, IPC_NOWAIT) >= 0) {
        }
    }
    say("optical flow: System V queue %d", kFlowQueueKey);
    if (!write_calibration()) {
        say("cannot write /netPrivate/param_calib");
        goto teardown;
    }
    g_control_path = g_root + "/.sim/control";
    unlink(g_control_path.c_str());
    if (mkfifo(g_control_path.c_str(), 0600) == 0) {
        g_control_rd = open(g_control_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Held open for writing too, so that reads wait for the next writer
        // instead of seeing the end of the file after each one.
        g_control_wr = open(g_control_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (g_control_rd >= 0)
        say("live control: echo 'key 1' > %s (scenario actions without their time)", g_control_path.c_str());
    say(g_opt.calibrated ? "accelerometer calibration written to /netPrivate/param_calib"
                         : "starting uncalibrated");
    if (!g_opt.trace.empty()) {
        g_trace = std::fopen(g_opt.trace.c_str(), "w");
        if (!g_trace) {
            say("cannot write the trace %s", g_opt.trace.c_str());
            goto teardown;
        }
        trace_header();
        say("trace: %s", g_opt.trace.c_str());
    }

    physics_up = start_thread(&physics, physics_thread, 97, "sim-physics", &physics_rt);
    io_up = physics_up && start_thread(&io, io_thread, 0, "sim-io", nullptr);
    if (!io_up) {
        say("cannot start the simulation threads");
        goto teardown;
    }
    say("physics: 1 kHz %s, hover output %.3f", physics_rt ? "real-time priority 97" : "normal priority",
        physics_hover_output(g_params, 8.0 - g_params.batt_internal * 0.5));
    t_start = now_mono();

    if (g_opt.start_pilot) {
        const std::string path = g_opt.pilot.empty() ? program_dir() + "/pilot" : g_opt.pilot;
        std::vector<std::string> args = {path};
        args.insert(args.end(), g_opt.pilot_args.begin(), g_opt.pilot_args.end());
        if (!start_child(&pilot, "pilot", args)) goto teardown;
    }
    {
        std::string sky = g_opt.skyrelay_path.empty() ? program_dir() + "/Skyrelay" : g_opt.skyrelay_path;
        const bool want = g_opt.skyrelay == 1 || (g_opt.skyrelay == -1 && access(sky.c_str(), X_OK) == 0);
        if (want && !start_child(&skyrelay, "Skyrelay", {sky})) goto teardown;
    }
    say("ready%s", g_opt.duration > 0 ? "" : (g_have_scenario.load() ? " (until the scenario ends)" : " (Ctrl-C stops)"));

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
            report_end(pilot);
            say("pilot ended: stopping");
            break;
        }
        if (child_poll(&skyrelay)) report_end(skyrelay);
    }

teardown:
    // Programs first (pilot writes its last motor frame on the way out),
    // then the world, then what it put under the root.
    stop_child(&pilot, SIGINT, 3.0);
    stop_child(&skyrelay, SIGTERM, 5.0);
    g_stop.store(true);
    if (io_up) pthread_join(io, nullptr);
    if (physics_up) pthread_join(physics, nullptr);
    {
        Locked l;
        say("stopped at t=%.1f: %llu motor frames (%llu non-zero), %llu IMU reads, %llu barometer reads",
            g_world.truth.s.t, static_cast<unsigned long long>(g_world.frames),
            static_cast<unsigned long long>(g_world.nonzero_frames),
            static_cast<unsigned long long>(g_world.imu_reads), static_cast<unsigned long long>(g_world.baro_reads));
    }
    if (g_trace) std::fclose(g_trace);
    if (mounted) devfs_stop();
    for (const char* n : kDeviceNames) unlink(board_path((std::string("/dev/") + n).c_str()).c_str());
    rmdir(mnt.c_str());
    if (g_control_rd >= 0) close(g_control_rd);
    if (g_control_wr >= 0) close(g_control_wr);
    if (!g_control_path.empty()) unlink(g_control_path.c_str());
    rmdir((g_root + "/.sim").c_str());
    for (int k = 0; k < 3; k++) {
        if (!g_pty[k].name.empty()) unlink(board_path(("/dev/ttyS" + std::to_string(k)).c_str()).c_str());
        close_pty(&g_pty[k]);
    }
    if (g_flow_queue >= 0) msgctl(g_flow_queue, IPC_RMID, nullptr);
    world_destroy(&g_world);
    say("clean: unmounted, queue removed, no program left");
    return rc;
}

}  // namespace
}  // namespace sim

int main(int argc, char** argv) { return sim::run(argc, argv); }
