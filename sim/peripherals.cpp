// The simulator's peripherals besides the FUSE devices: the serial ports as
// pseudo-terminals with the radio co-processor on ttyS2, optical flow on
// System V queue 1234, the live control file, the trace, the status line and
// the announcement of the ports pilot and Skyrelay open. The simulator's
// stepper calls them at every 10 ms of simulated time.
#include "peripherals.h"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "radio_peer.h"
#include "serial_capture.h"
#include "uwb_peer.h"
#include "simutil.h"

namespace sim {

namespace {

// Borrowed from the caller of peripherals_open and not owned. The ticks and the trace lock and
// read it, so it has to outlive them.
World *g_w = nullptr;
PeripheralConfig g_cfg;

// The live control file: scenario lines without their time, applied at
// once, and the commands that hold and release the simulation.
int g_control_rd = -1, g_control_wr = -1;
std::string g_control_path;
// Bytes read from the control file that do not yet form a whole line; they wait here for the next
// call.
std::string g_control_pending;

// Turns one line into a command. The word is tried against the hold and release commands first,
// and what remains is handed to the scenario parser. False means there is nothing to carry out; a
// blank line gives it without a message.
bool parse_control(const std::string &line, ControlCommand *c) {
    char word[16] = "";
    int used = 0;
    if (std::sscanf(line.c_str(), " %15s %n", word, &used) < 1) return false;
    const std::string w = word;
    if (w == "go") {
        c->kind = ControlCommand::Go;
        return true;
    }
    if (w == "pause-at") {
        char *end = nullptr;
        // `used` is the offset behind the word and the blanks after it: in "pause-at 12.5" it is
        // 9, so strtod starts at the number.
        c->time = std::strtod(line.c_str() + used, &end);
        if (end == line.c_str() + used || !std::isfinite(c->time) || c->time < 0) {
            say("control: pause-at needs a time in seconds");
            return false;
        }
        c->kind = ControlCommand::PauseAt;
        return true;
    }
    if (w == "pause-on") {
        // The rest of the line is taken whole, inner spaces included: "pause-on motor frames"
        // gives the pattern "motor frames". It is not compiled here, so a malformed expression
        // still passes this point.
        c->pattern = line.substr(used);
        if (c->pattern.empty()) {
            say("control: pause-on needs a pattern");
            return false;
        }
        c->kind = ControlCommand::PauseOn;
        return true;
    }
    Scenario one;
    std::string err;
    // The scenario parser expects a time in front, so "key 1" is handed over as "0 key 1". The
    // time is a dummy, as the action is meant to apply at once.
    if (!scenario_parse("0 " + line + "\n", &one, &err)) {
        say("control: %s", err.substr(err.find(':') + 2).c_str());
        return false;
    }
    // A line may parse without yielding an action; it is then skipped without a message.
    if (one.actions.empty()) return false;
    c->kind = ControlCommand::Act;
    c->action = one.actions[0];
    return true;
}

// One serial line. The simulator reads and writes the master, and the slave is the end that the
// /dev/ttyS link leads to. The simulator's own slave descriptor also serves to count the bytes
// waiting there.
struct Pty {
    int master = -1;
    int slave = -1;  // kept open so the line stays configured between users
    std::string name;
};

// Indexed by the ttyS number: 0 carries the UWB receiver if configured, 2 the radio co-processor.
Pty g_pty[3];

// On failure the descriptors opened so far stay in *p for close_pty to release. The slave can be
// opened only after grantpt and unlockpt.
bool open_pty(Pty *p) {
    p->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->master < 0 || grantpt(p->master) != 0 || unlockpt(p->master) != 0) return false;
    const char *n = ptsname(p->master);
    if (!n) return false;
    // ptsname returns a buffer that its next call may overwrite, so the name is copied at once.
    p->name = n;
    p->slave = open(n, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (p->slave < 0) return false;
    termios t;
    if (tcgetattr(p->slave, &t) != 0) return false;
    // The frames are binary. Without raw mode the terminal layer would echo them back to the
    // master, translate carriage returns and act on control characters.
    cfmakeraw(&t);
    cfsetispeed(&t, B115200);
    cfsetospeed(&t, B115200);
    return tcsetattr(p->slave, TCSANOW, &t) == 0;
}

// Copes with a half-opened pair and with a second call, because closed descriptors become -1. The
// name stays, since peripherals_close uses it to tell whether there is a link to remove.
void close_pty(Pty *p) {
    if (p->slave >= 0) close(p->slave);
    if (p->master >= 0) close(p->master);
    p->slave = p->master = -1;
}

int g_flow_queue = -1;

// Listening ports of pilot and Skyrelay, announced once each as they appear.
bool port_open(const char *table, int port, bool need_listen) {
    // A table that cannot be opened counts as "not open", as with tcp6 on a kernel without IPv6.
    FILE *f = std::fopen(table, "r");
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
        const char *colon = std::strrchr(local, ':');
        if (!colon) continue;
        // The kernel prints the port in hexadecimal behind the colon: "00000000:25E0" is port
        // 9696.
        const int p = static_cast<int>(std::strtol(colon + 1, nullptr, 16));
        // State 0x0A is a listening TCP socket. Without that test an ordinary connection that
        // happens to use the port would count too. UDP has no such state, so there a bound port is
        // enough.
        found = p == port && (!need_listen || st == 0x0A);
    }
    std::fclose(f);
    return found;
}

// One port to watch for. `tcp` selects the kernel tables and whether the socket must be listening;
// `done` keeps the text from being said twice.
struct Announce {
    const char *text;
    int port;
    bool tcp;
    bool done;
};

Announce g_announce[] = {
    {"qvlink: udp port 9696 (server role)", 9696, false, false},
    {"qvlink: tcp port 9697 (server role); ground station: build/release/bin/qvground --host "
     "127.0.0.1",
     9697, true, false},
    {"qvlink: udp port 13146 (client role)", 13146, false, false},
    {"Skyrelay JSON commands: tcp 127.0.0.1:4646", 4646, true, false},
    {"Skyrelay live view: rtsp://127.0.0.1:7070/H264VideoSMS", 7070, true, false},
};

// Looks in the IPv4 table first and in the IPv6 one only if that fails, because a socket may be
// listed in just one of them. A port that closes and opens again is not announced anew.
void check_ports() {
    for (Announce &a : g_announce) {
        if (a.done) continue;
        const bool open = a.tcp ? port_open("/proc/net/tcp", a.port, true) ||
                                      port_open("/proc/net/tcp6", a.port, true)
                                : port_open("/proc/net/udp", a.port, false) ||
                                      port_open("/proc/net/udp6", a.port, false);
        if (open) {
            a.done = true;
            say("%s", a.text);
        }
    }
}

FILE *g_trace = nullptr;

// The 44 names have to stay in the order in which trace_line prints its values: 35 in its first
// call, then three each for the estimate, the telemetry and the counters.
void trace_header() {
    std::fprintf(
        g_trace,
        "t,x,y,z,alt,vn,ve,vd,roll,pitch,yaw,p,q,r,fx,fy,fz,cmd0,cmd1,cmd2,cmd3,mot0,mot1,"
        "mot2,mot3,"
        "heater,imu_temp,baro_pa,sonar,flow_x,flow_y,batt_v,batt_raw,held,on_ground,est_roll,est_"
        "pitch,est_yaw,"
        "tel_roll,tel_pitch,tel_yaw,frames,imu_reads,baro_reads\n");
}

void trace_line(const World &w, double t) {
    const PhysicsState &s = w.truth.s;
    double mot[4];
    // motor[] is ordered by frame slot, the commands by output channel. Slot 0 drives channel 1,
    // so its output lands in column mot1, beside cmd1 that commands it.
    for (int i = 0; i < kMotors; i++) mot[kFrame[i].channel] = s.motor[i];
    std::fprintf(
        g_trace,
        "%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,%.3f,%.3f,%.3f,%.4f,%.4f,%.4f,%.4f,%.4f,%.4f,"
        "%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.2f,%.3f,%.4f,%.4f,%.3f,%d,%d,%d,",
        t, s.pos.x, s.pos.y, s.pos.z, -s.pos.z, s.vel.x, s.vel.y, s.vel.z, w.truth.roll,
        w.truth.pitch, w.truth.yaw, s.omega.x, s.omega.y, s.omega.z, s.specific_force.x,
        s.specific_force.y, s.specific_force.z, w.cmd[0], w.cmd[1], w.cmd[2], w.cmd[3], mot[0],
        mot[1], mot[2], mot[3], w.aux / 249.0, w.truth.imu_temp, w.baro_pa, w.sonar_m,
        w.flow_rad[0], w.flow_rad[1], s.batt_volts, w.batt_raw, s.held ? 1 : 0,
        s.on_ground ? 1 : 0);
    // Without an estimate three empty cells are written, so the later columns keep their places.
    // The telemetry below does the same.
    if (w.have_debug_att)
        std::fprintf(g_trace, "%.1f,%.1f,%.1f,", w.debug_att[0], w.debug_att[1], w.debug_att[2]);
    else
        std::fprintf(g_trace, ",,,");
    if (w.telemetry.have_attitude)
        std::fprintf(g_trace, "%.1f,%.1f,%.1f,", w.telemetry.roll, w.telemetry.pitch,
                     w.telemetry.heading);
    else
        std::fprintf(g_trace, ",,,");
    std::fprintf(g_trace, "%llu,%llu,%llu\n", static_cast<unsigned long long>(w.frames),
                 static_cast<unsigned long long>(w.imu_reads),
                 static_cast<unsigned long long>(w.baro_reads));
}

// What the flow sensor sees at one instant: body-frame velocity, roll and pitch rates, and the
// distance to the ground along the tilted body axis.
struct FlowSample {
    double vbx, vby, wx, wy, h;
};

// The peripherals at one 10 ms instant of simulated time: the radio
// co-processor (sonar and battery at 25 Hz, the remote at 50 Hz, telemetry
// back), optical flow at 50 Hz with 30 ms latency, the status line and the
// port announcements.
FlowSample g_history[8] = {};
RadioPeer g_peer;
// Lives across ticks, as does the radio peer, because the parser is fed whatever bytes have
// arrived by each instant.
TelemetryParser g_parser;
// Counter values at the last status line; the rates are differences from these.
uint64_t g_last_frames = 0, g_last_nonzero = 0;
double g_last_status = 0;
// Wall time, unlike g_last_status, which is simulated time.
double g_next_port_check = 0;
UwbPeer g_uwb;
int g_serial_expect = -1;  // bytes pilot should find waiting on ttyS2, -1: nothing sent

// Returns the number of bytes waiting to be read, or -1 if the descriptor cannot tell. Callers
// treat -1 as "unknown" and do not wait on it.
int readable(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// True when the frame went out whole (a full line drops it: nobody reads).
bool send_serial(const uint8_t *frame, size_t len) {
    // Taken before the write so that the frame is not counted twice. With 10 bytes waiting, a
    // 30-byte frame makes the expected count 40. A second one of 20 bytes in the same instant
    // makes it 60, even if the line still reports 10.
    const int before = readable(g_pty[2].slave);
    if (write(g_pty[2].master, frame, len) != static_cast<ssize_t>(len)) return false;
    // Bytes of an earlier frame of this instant may still be on their way.
    if (g_cfg.confirm_serial && before >= 0)
        g_serial_expect = std::max(g_serial_expect, before) + static_cast<int>(len);
    return true;
}

// Works on a copy of the world taken under the lock, does the slow input and output without it,
// and writes results back under short locks. Values stored during a tick, such as telemetry and
// flow, therefore reach the radio input and the status line one tick later.
void tick(World *gw, double t, unsigned tick) {
    World w;  // a copy of the shared part
    {
        WorldLock l(gw);
        for (int k = 0; k < kSensorCount; k++) {
            // A negative cut_until marks a cut with no end time. The small margin absorbs rounding
            // in t, so a cut ends at its own instant and not 10 ms late. This runs before the
            // copy, so the sensor is back within the same tick.
            if (gw->cut[k] && gw->cut_until[k] >= 0 && t >= gw->cut_until[k] - 1e-9) {
                gw->cut[k] = false;
                gw->cut_until[k] = -1;
            }
        }
        w = *gw;
    }
    const PhysicsState &s = w.truth.s;
    // Cosine of the angle between the body's vertical axis and the true vertical: 1 when level,
    // about 0.87 at 30 degrees of roll.
    const double tilt_cos =
        std::cos(w.truth.roll * M_PI / 180) * std::cos(w.truth.pitch * M_PI / 180);
    const double height = -s.pos.z + 0.03;  // the sensors sit 3 cm above the feet
    const Vec3 vb = rotate_to_body(s.q, s.vel);
    // The distance along the tilted axis grows with 1/cos: 1 m of height at 60 degrees gives 2 m.
    // The floor of 0.2 limits it to five times the height and keeps the divisor positive beyond 90
    // degrees.
    g_history[tick % 8] = {vb.x, vb.y, s.omega.x, s.omega.y, height / std::max(tilt_cos, 0.2)};

    // -1 means nothing new this tick, so the world keeps its last value. It differs from 0, which
    // is stored for a sonar reading out of range.
    double sonar = -1;
    int batt_raw = -1;
    // While the radio is cut nothing is sent or read on ttyS2: telemetry keeps its last state and
    // raw bytes stay queued in the world.
    if (!w.cut[static_cast<int>(Sensor::Radio)]) {
        const bool cut = w.cut[static_cast<int>(Sensor::Sonar)];
        const double range = height / std::max(tilt_cos, 0.2);
        RadioPeerInput in;
        in.remote_on = w.remote_on;
        std::copy(w.sticks, w.sticks + 4, in.sticks);
        in.key = w.key;
        in.subcode = w.subcode;
        in.key_seq = w.key_seq;
        in.sw = w.radio;
        in.range_m = range;
        // The echo counts between 3 cm and 4.5 m and up to a tilt of about 45 degrees, where the
        // cosine falls to 0.7.
        in.range_ok = !cut && range >= 0.03 && range <= 4.5 && tilt_cos > 0.7;
        in.batt_volts = s.batt_volts;
        in.flow_rad[0] = w.flow_rad[0];
        in.flow_rad[1] = w.flow_rad[1];
        std::vector<uint8_t> out;
        const bool batt = radio_peer_tick(&g_peer, in, tick, &out);
        // The capture and the world's sonar and battery values change only if the frame went out
        // whole, so they show what was really put on the line.
        if (!out.empty() && send_serial(out.data(), out.size())) {
            serial_capture(t, 2, 0, out.data(), out.size());
            // True at ticks 1, 5, 9 and so on, which makes the 25 Hz of the sonar.
            if (tick % 4 == 1 && in.sw.range == RangeMode::Sonar) sonar = in.range_ok ? range : 0;
            if (batt) batt_raw = static_cast<int>(radio_batt_count(s.batt_volts));
        }
        uint8_t rx[256];
        ssize_t n;
        // Starts from the stored telemetry, so fields that no new frame touches survive the
        // write-back below.
        Telemetry tel = w.telemetry;
        // The master does not block, so the loop ends when nothing more is waiting.
        while ((n = read(g_pty[2].master, rx, sizeof(rx))) > 0) {
            serial_capture(t, 2, 1, rx, static_cast<size_t>(n));
            telemetry_feed(&g_parser, &tel, rx, n);
        }
        WorldLock l(gw);
        gw->telemetry = tel;
        // The raw bytes went out with this instant; later ones wait for the next.
        const int sent = std::min(in.sw.raw_len, gw->radio.raw_len);
        std::memmove(gw->radio.raw, gw->radio.raw + sent,
                     static_cast<size_t>(gw->radio.raw_len - sent));
        gw->radio.raw_len -= sent;
        if (sonar >= 0) gw->sonar_m = sonar;
        if (batt_raw >= 0) gw->batt_raw = batt_raw;
    }
    if (g_cfg.uwb) {
        std::vector<uint8_t> out;
        uwb_peer_tick(&g_uwb, tick, static_cast<float>(height), &out);
        if (!out.empty() &&
            write(g_pty[0].master, out.data(), out.size()) == static_cast<ssize_t>(out.size()))
            serial_capture(t, 0, 0, out.data(), out.size());
    }
    // Nothing answers here, but an undrained line would fill up and hold back its writer.
    for (int k = 0; k < 2; k++) {  // take what pilot sends on ports 0 and 1
        uint8_t rx[256];
        ssize_t n;
        while ((n = read(g_pty[k].master, rx, sizeof(rx))) > 0)
            serial_capture(t, k, 1, rx, static_cast<size_t>(n));
    }

    if (tick % 2 == 0 && !w.cut[static_cast<int>(Sensor::Flow)] && g_flow_queue >= 0) {
        // Three ticks back in the ring of eight gives the 30 ms of latency: tick 10 reads slot 7,
        // written at tick 7. Adding 8 keeps the unsigned difference from wrapping below zero.
        // Ticks 0 and 2 read slots that are still all zero.
        const FlowSample &f = g_history[(tick + 8 - 3) % 8];
        const int quality = (f.h > 0.1 && f.h < 4.0) ? 85 : 10;
        FlowMessage m;
        flow_encode(f.vbx, f.vby, f.h, f.wx, f.wy, quality, &m);
        msgsnd(g_flow_queue, &m, kFlowBody, IPC_NOWAIT);  // a full queue drops the sample
        WorldLock l(gw);
        // Angular flow is speed over distance plus the body's own rotation: 1 m/s at 2 m gives 0.5
        // rad/s. The floor of 5 cm prevents a division by zero at the start. It is stored even if
        // the full queue dropped the message.
        gw->flow_rad[0] = f.vbx / std::max(f.h, 0.05) + f.wy;
        gw->flow_rad[1] = f.vby / std::max(f.h, 0.05) - f.wx;
    }

    // The margin keeps rounding in t from delaying the line by a tick. Rates are divided by the
    // time that really passed, not by the nominal interval.
    if (g_cfg.status_interval > 0 && t - g_last_status >= g_cfg.status_interval - 1e-9) {
        const double span = t - g_last_status;
        g_last_status = t;
        char est[96] = "";
        // The debug attitude takes precedence over telemetry. Only roll and pitch are shown, and
        // with neither source the text stays empty.
        if (w.have_debug_att || w.telemetry.have_attitude) {
            const double *e = w.debug_att;
            const double te[2] = {w.telemetry.roll, w.telemetry.pitch};
            std::snprintf(est, sizeof(est), " estimate %.1f %.1f", w.have_debug_att ? e[0] : te[0],
                          w.have_debug_att ? e[1] : te[1]);
        }
        // Adding 0.0 to the altitude turns a negative zero into a plain one, so a vehicle on the
        // ground shows 0.00 and not -0.00.
        say("t=%.1f motor frames %.0f/s (%.0f/s non-zero) out %.3f %.3f %.3f %.3f heater %.2f "
            "imu %.2fC "
            "alt %.2f att %.1f %.1f %.1f%s",
            t, (w.frames - g_last_frames) / span, (w.nonzero_frames - g_last_nonzero) / span,
            w.cmd[0], w.cmd[1], w.cmd[2], w.cmd[3], w.aux / 249.0, w.truth.imu_temp, -s.pos.z + 0.0,
            w.truth.roll, w.truth.pitch, w.truth.yaw, est);
        g_last_frames = w.frames;
        g_last_nonzero = w.nonzero_frames;
    }
    // Ports open in wall time (and the tables are long on a busy host).
    if (now_mono() >= g_next_port_check) {
        g_next_port_check = now_mono() + 0.5;
        check_ports();
    }
}

}  // namespace

// Each resource goes into a global as soon as it exists, which lets peripherals_close undo a
// partial setup. The .sim folder has to be there before the capture and the control file are made.
bool peripherals_open(World *w, const PeripheralConfig &cfg) {
    g_w = w;
    g_cfg = cfg;
    for (int k = 0; k < 3; k++) {
        const std::string dev = "/dev/ttyS" + std::to_string(k);
        if (!open_pty(&g_pty[k]) || !place_link(dev.c_str(), g_pty[k].name)) {
            say("cannot set up %s as a pseudo-terminal", dev.c_str());
            return false;
        }
        say("serial: %s -> %s%s", dev.c_str(), g_pty[k].name.c_str(),
            k == 2              ? " (radio co-processor)"
            : k == 0 && cfg.uwb ? " (UWB receiver)"
                                : " (quiet)");
    }
    if (cfg.uwb) {
        // Starts from a fresh peer and seeds its generator, so runs with the same seed begin with
        // the same noise sequence.
        g_uwb = UwbPeer{};
        g_uwb.x = static_cast<float>(cfg.uwb_x);
        g_uwb.y = static_cast<float>(cfg.uwb_y);
        g_uwb.rng.seed(cfg.seed);
        say("uwb: type-2 frames at 50 Hz on ttyS0, x %.3f y %.3f", cfg.uwb_x, cfg.uwb_y);
    }
    g_flow_queue = msgget(kFlowQueueKey, IPC_CREAT | 0666);
    if (g_flow_queue < 0) {
        say("cannot create the flow queue %d: %s", kFlowQueueKey, std::strerror(errno));
        return false;
    }
    FlowMessage old;
    // IPC_CREAT also attaches to a queue left over from before. Its messages are taken out first,
    // so that pilot does not read old flow as current.
    while (msgrcv(g_flow_queue, &old, kFlowBody, 0, IPC_NOWAIT) >= 0) {
    }
    say("optical flow: System V queue %d", kFlowQueueKey);

    const std::string cap = board_root() + "/.sim/serial.cap";
    if (!serial_capture_open(cap)) {
        say("cannot write the serial capture %s", cap.c_str());
        return false;
    }
    say("serial capture: %s", cap.c_str());

    g_control_path = board_root() + "/.sim/control";
    // mkfifo fails if the name exists, so a leftover is removed first. Failing to make the control
    // file does not stop the setup: g_control_rd stays -1 and peripherals_take_control returns at
    // once.
    unlink(g_control_path.c_str());
    if (mkfifo(g_control_path.c_str(), 0600) == 0) {
        // The reading end has to come first: a non-blocking open for writing fails on a FIFO that
        // has no reader.
        g_control_rd = open(g_control_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Held open for writing too, so that reads wait for the next writer
        // instead of seeing the end of the file after each one.
        g_control_wr = open(g_control_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    if (g_control_rd >= 0)
        say("live control: echo 'key 1' > %s (scenario actions without their time)",
            g_control_path.c_str());

    if (!cfg.trace_path.empty()) {
        g_trace = std::fopen(cfg.trace_path.c_str(), "w");
        if (!g_trace) {
            say("cannot write the trace %s", cfg.trace_path.c_str());
            return false;
        }
        trace_header();
        say("trace: %s", cfg.trace_path.c_str());
    }
    return true;
}

// Copies the world under the lock and formats the line after letting go, so file output does not
// hold up other users of the world. The caller sets the pace; trace_rate is not consulted here.
void peripherals_trace(double t) {
    if (!g_trace) return;
    World w;
    {
        WorldLock l(g_w);
        w = *g_w;
    }
    trace_line(w, t);
}

void peripherals_flush() {
    if (g_trace) std::fflush(g_trace);
}

void peripherals_tick(double t, unsigned n) {
    tick(g_w, t, n);
}

// Counts what waits on the line, so pilot must not be reading it meanwhile: bytes already taken
// would be missing and the wait would run to its limit. With confirm_serial off nothing is ever
// expected and the answer is true at once.
bool peripherals_settle_serial(double limit_s) {
    if (g_serial_expect < 0) return true;
    const int want = g_serial_expect;
    // Cleared before the wait, so after a timeout the next instant starts its count afresh.
    g_serial_expect = -1;
    // The pseudo-terminal moves written bytes to the line in a kernel worker:
    // wait (sleeping, never spinning) until pilot's side counts them.
    const double until = now_mono() + limit_s;
    // The pause doubles from 2 microseconds up to a ceiling of 200, so a quick arrival costs
    // little and a slow one few wake-ups.
    for (long pause_ns = 2000;; pause_ns = std::min(pause_ns * 2, 200000L)) {
        const int have = readable(g_pty[2].slave);
        if (have < 0 || have >= want) return true;
        if (now_mono() >= until) return false;
        timespec ts = {0, pause_ns};
        nanosleep(&ts, nullptr);
    }
}

// Appends to *out without clearing it. A line is removed from the buffer before it is parsed, so a
// bad one is reported once and dropped; an unfinished last line stays for the next call.
void peripherals_take_control(std::vector<ControlCommand> *out) {
    if (g_control_rd < 0) return;
    char buf[512];
    ssize_t n;
    while ((n = read(g_control_rd, buf, sizeof(buf))) > 0) g_control_pending.append(buf, n);
    if (g_control_pending.size() > 4096) g_control_pending.clear();  // no line end: drop it
    size_t nl;
    while ((nl = g_control_pending.find('\n')) != std::string::npos) {
        const std::string line = g_control_pending.substr(0, nl);
        g_control_pending.erase(0, nl + 1);
        ControlCommand c;
        if (parse_control(line, &c)) out->push_back(c);
    }
}

// Also runs after a failed or partial open, so each resource is tested first, and handles are
// reset once released.
void peripherals_close() {
    serial_capture_close();
    if (g_trace) std::fclose(g_trace);
    g_trace = nullptr;
    if (g_control_rd >= 0) close(g_control_rd);
    if (g_control_wr >= 0) close(g_control_wr);
    g_control_rd = g_control_wr = -1;
    if (!g_control_path.empty()) unlink(g_control_path.c_str());
    for (int k = 0; k < 3; k++) {
        // The name is set only if the pseudo-terminal got that far, so links that were never
        // attempted are left alone. It is cleared after this test.
        if (!g_pty[k].name.empty())
            unlink(board_path(("/dev/ttyS" + std::to_string(k)).c_str()).c_str());
        close_pty(&g_pty[k]);
        g_pty[k].name.clear();
    }
    // Removes the queue from the system, not just from this process; a receiver still blocked on
    // it is woken with an error.
    if (g_flow_queue >= 0) msgctl(g_flow_queue, IPC_RMID, nullptr);
    g_flow_queue = -1;
}

}  // namespace sim
