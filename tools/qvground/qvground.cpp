// qvground: plays the phone application's side of the qvlink link against
// a pilot in the server role, for bench work and the simulator.
//
//   qvground [--host 127.0.0.1] [--udp-port 9696] [--tcp-port 9697] [--json]
//            [--duration S] [arm | takeoff H | land | mode N]
//
// It sends heartbeats (20 per second), asks the protocol version and the
// attitude (1/0, 10 Hz) and position (1/8, 2 Hz) streams, and connects the
// TCP channel once the aircraft answers. On a terminal it shows one status
// line rewritten in place; with --json it prints one JSON object per
// refresh (5 per second), one per line. With no answer within 5 s it
// reports the link offline and exits 1. A command is sent as message 2/3
// once the link is up; its acknowledgement and the change it makes in the
// telemetry are reported.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>

#include "link/qvlink_frame.h"

namespace {

struct Options {
    const char *host = "127.0.0.1";
    int udp_port = 9696;
    int tcp_port = 9697;
    bool json = false;
    double duration = 0.0;  // 0: until interrupted
    int command = -1;       // 2/3 first byte
    double command_arg = 0.0;
};

struct Telemetry {
    bool have_attitude = false;
    float roll = 0, pitch = 0, yaw = 0, height = 0;
    int mode = 0, armed = 0, battery_percent = 0;
    float battery_voltage = 0;
    uint32_t device_id = 0;
};

struct Station {
    Options opt;
    int udp = -1, tcp = -1;
    sockaddr_in aircraft{};
    qvlink_parser_t udp_parser{}, tcp_parser{};
    double start = 0, last_heard = -1e9, last_beat = -1e9, last_ask = -1e9, last_show = 0;
    double window_start = 0;
    int beats_in_window = 0;
    float heart_rate = 0;
    std::string version;
    std::map<int, int> counts;  // group * 256 + id -> frames in the window
    std::map<int, float> rates;
    Telemetry tel;
    bool streams_asked = false;
    // Command state.
    bool command_sent = false, command_acked = false, command_reported = false;
    double command_time = 0;
    Telemetry before;
};

volatile sig_atomic_t g_stop = 0;

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void usage() {
    fprintf(stderr,
            "usage: qvground [--host ADDR] [--udp-port N] [--tcp-port N] [--json] [--duration S]\n"
            "                [arm | takeoff H | land | mode N]\n");
    exit(2);
}

bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end) return false;
    *out = v;
    return true;
}

Options parse_args(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        double v = 0;
        bool more = i + 1 < argc;
        if (a == "--host" && more)
            o.host = argv[++i];
        else if (a == "--udp-port" && more && parse_number(argv[++i], &v))
            o.udp_port = static_cast<int>(v);
        else if (a == "--tcp-port" && more && parse_number(argv[++i], &v))
            o.tcp_port = static_cast<int>(v);
        else if (a == "--json")
            o.json = true;
        else if (a == "--duration" && more && parse_number(argv[++i], &v) && v >= 0)
            o.duration = v;
        else if (a == "arm")
            o.command = 0;  // stabilize arms
        else if (a == "land")
            o.command = 4;
        else if (a == "takeoff" && more && parse_number(argv[++i], &v) && v > 0 && v <= 2.55) {
            o.command = 3;
            o.command_arg = v;
        } else if (a == "mode" && more && parse_number(argv[++i], &v) && v >= 0 && v < 256)
            o.command = static_cast<int>(v);
        else
            usage();
    }
    return o;
}

void send_frame(Station &s, uint8_t group, uint8_t id, const void *payload, uint8_t len) {
    uint8_t buf[QVLINK_MAX_FRAME];
    int n = qvlink_frame_build(buf, group, id, payload, len);
    sendto(s.udp, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL,
           reinterpret_cast<sockaddr *>(&s.aircraft), sizeof s.aircraft);
}

float f32(const uint8_t *p) {
    float v;
    memcpy(&v, p, 4);
    return v;
}

void on_message(const qvlink_message_t *m, void *ctx) {
    Station &s = *static_cast<Station *>(ctx);
    s.last_heard = now();
    s.counts[m->group * 256 + m->id]++;
    if (m->group == QVLINK_GROUP_SYSTEM && m->id == 3) s.beats_in_window++;
    if (m->group == QVLINK_GROUP_SYSTEM && m->id == 2)
        s.version.assign(reinterpret_cast<const char *>(m->payload),
                         strnlen(reinterpret_cast<const char *>(m->payload), m->length));
    if (m->group == QVLINK_GROUP_SYSTEM && m->id == 0 && m->length >= 3 && m->payload[1] == 2 &&
        m->payload[2] == 3)
        s.command_acked = true;
    if (m->group == QVLINK_GROUP_TELEMETRY && m->id == 0 && m->length >= 53) {
        const uint8_t *p = m->payload;
        s.tel.have_attitude = true;
        s.tel.roll = f32(p);
        s.tel.pitch = f32(p + 4);
        s.tel.yaw = f32(p + 8);
        s.tel.height = f32(p + 32);
        s.tel.mode = p[37];
        s.tel.battery_percent = p[38];
        s.tel.battery_voltage = static_cast<float>(p[39]) / 10.0f;
        s.tel.armed = p[42];
    }
    if (m->group == QVLINK_GROUP_TELEMETRY && m->id == 8 && m->length >= 20)
        memcpy(&s.tel.device_id, m->payload + 12, 4);
}

bool online(const Station &s) {
    return now() - s.last_heard < 3.0;
}

void open_sockets(Station &s) {
    s.udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s.udp < 0) {
        perror("qvground: socket");
        exit(1);
    }
    s.aircraft.sin_family = AF_INET;
    s.aircraft.sin_port = htons(static_cast<uint16_t>(s.opt.udp_port));
    if (inet_pton(AF_INET, s.opt.host, &s.aircraft.sin_addr) != 1) {
        fprintf(stderr, "qvground: bad address %s\n", s.opt.host);
        exit(2);
    }
}

void connect_tcp(Station &s) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return;
    sockaddr_in a = s.aircraft;
    a.sin_port = htons(static_cast<uint16_t>(s.opt.tcp_port));
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
        close(fd);
        return;
    }
    s.tcp = fd;
    qvlink_parser_reset(&s.tcp_parser);
}

void receive(Station &s) {
    pollfd fds[2] = {{s.udp, POLLIN, 0}, {s.tcp, POLLIN, 0}};
    if (poll(fds, s.tcp >= 0 ? 2 : 1, 10) <= 0) return;
    uint8_t buf[4096];
    if (fds[0].revents & POLLIN) {
        ssize_t n;
        while ((n = recv(s.udp, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            qvlink_parser_feed(&s.udp_parser, buf, static_cast<size_t>(n), on_message, &s);
    }
    if (s.tcp >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = recv(s.tcp, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0)
            qvlink_parser_feed(&s.tcp_parser, buf, static_cast<size_t>(n), on_message, &s);
        else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            close(s.tcp);
            s.tcp = -1;
        }
    }
}

void send_command(Station &s) {
    uint8_t p[9] = {};
    uint8_t len = 9;
    p[0] = static_cast<uint8_t>(s.opt.command);
    if (s.opt.command == 3) {
        p[1] = static_cast<uint8_t>(lround(s.opt.command_arg * 100.0));
        len = 2;
    }
    send_frame(s, QVLINK_GROUP_CONTROL, 3, p, len);
    s.command_sent = true;
    s.command_time = now();
    s.before = s.tel;
}

void report_command(Station &s) {
    if (!s.command_sent || s.command_reported) return;
    double waited = now() - s.command_time;
    bool changed = s.tel.armed != s.before.armed || s.tel.mode != s.before.mode;
    if (!(waited > 3.0 || (s.command_acked && changed))) return;
    s.command_reported = true;
    char text[200];
    snprintf(text, sizeof text, "command 2/3 %d: %s; mode %d -> %d, armed %d -> %d", s.opt.command,
             s.command_acked ? "acknowledged" : "no acknowledgement", s.before.mode, s.tel.mode,
             s.before.armed, s.tel.armed);
    if (s.opt.json)
        printf("{\"command\": %d, \"ack\": %s, \"mode\": [%d, %d], \"armed\": [%d, %d]}\n",
               s.opt.command, s.command_acked ? "true" : "false", s.before.mode, s.tel.mode,
               s.before.armed, s.tel.armed);
    else
        printf("\r\033[K%s\n", text);
}

void update_rates(Station &s) {
    double t = now();
    double span = t - s.window_start;
    if (span < 1.0) return;
    s.heart_rate = static_cast<float>(s.beats_in_window / span);
    s.rates.clear();
    for (const auto &kv : s.counts) s.rates[kv.first] = static_cast<float>(kv.second / span);
    s.counts.clear();
    s.beats_in_window = 0;
    s.window_start = t;
}

void show(Station &s) {
    const Telemetry &t = s.tel;
    bool up = online(s);
    if (s.opt.json) {
        printf(
            "{\"t\": %.3f, \"link\": \"%s\", \"heart_rate\": %.1f, \"version\": \"%s\", "
            "\"tcp\": %s, \"mode\": %d, \"armed\": %d, \"roll\": %.3f, \"pitch\": %.3f, "
            "\"yaw\": %.3f, \"height\": %.3f, \"battery_v\": %.1f, \"battery_pct\": %d, "
            "\"device_id\": %u, \"rates\": {",
            now() - s.start, up ? "online" : "offline", static_cast<double>(s.heart_rate),
            s.version.c_str(), s.tcp >= 0 ? "true" : "false", t.mode, t.armed,
            static_cast<double>(t.roll), static_cast<double>(t.pitch), static_cast<double>(t.yaw),
            static_cast<double>(t.height), static_cast<double>(t.battery_voltage),
            t.battery_percent, t.device_id);
        bool first = true;
        for (const auto &kv : s.rates) {
            printf("%s\"%d/%d\": %.1f", first ? "" : ", ", kv.first / 256, kv.first % 256,
                   static_cast<double>(kv.second));
            first = false;
        }
        printf("}}\n");
    } else {
        printf(
            "\r\033[K%s hb %4.1f/s  mode %d  %s  att %+6.1f %+6.1f %+6.1f  h %6.2f m  bat %4.1f V "
            "%3d%%  1/0 %4.1f/s",
            up ? "online " : "offline", static_cast<double>(s.heart_rate), t.mode,
            t.armed ? "ARMED   " : "disarmed", static_cast<double>(t.roll),
            static_cast<double>(t.pitch), static_cast<double>(t.yaw), static_cast<double>(t.height),
            static_cast<double>(t.battery_voltage), t.battery_percent,
            static_cast<double>(s.rates[QVLINK_GROUP_TELEMETRY * 256]));
    }
    fflush(stdout);
}

void on_signal(int) {
    g_stop = 1;
}

}  // namespace

int main(int argc, char **argv) {
    Station s;
    s.opt = parse_args(argc, argv);
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGPIPE, SIG_IGN);
    qvlink_parser_reset(&s.udp_parser);
    open_sockets(s);
    s.start = s.window_start = now();
    int status = 0;
    while (!g_stop) {
        double t = now();
        if (t - s.last_beat >= 0.05) {
            uint8_t zero = 0;
            send_frame(s, QVLINK_GROUP_SYSTEM, 3, &zero, 1);
            s.last_beat += 0.05;
            if (t - s.last_beat > 0.05) s.last_beat = t;
        }
        bool up = online(s);
        if (t - s.last_ask >= 1.0 && (s.version.empty() || !s.streams_asked || !up)) {
            send_frame(s, QVLINK_GROUP_SYSTEM, 2, nullptr, 0);
            const uint8_t att[2] = {0, 10}, pos[2] = {8, 2};
            send_frame(s, QVLINK_GROUP_CONTROL, 1, att, 2);
            send_frame(s, QVLINK_GROUP_CONTROL, 1, pos, 2);
            s.streams_asked = up;
            s.last_ask = t;
        }
        if (up && s.tcp < 0) connect_tcp(s);
        if (!up && s.tcp >= 0) {
            close(s.tcp);
            s.tcp = -1;
        }
        if (up && s.opt.command >= 0 && !s.command_sent && s.tel.have_attitude) send_command(s);
        receive(s);
        update_rates(s);
        report_command(s);
        if (now() - s.last_show >= 0.2) {
            show(s);
            s.last_show = now();
        }
        if (s.last_heard < s.start && now() - s.start >= 5.0) {
            show(s);
            if (!s.opt.json)
                printf("\nqvground: no link with %s:%d within 5 s\n", s.opt.host, s.opt.udp_port);
            status = 1;
            break;
        }
        if (s.opt.duration > 0 && now() - s.start >= s.opt.duration) break;
    }
    if (!s.opt.json) printf("\n");
    if (s.tcp >= 0) close(s.tcp);
    close(s.udp);
    return status;
}
