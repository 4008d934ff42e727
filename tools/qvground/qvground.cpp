// qvground: plays the phone application's side of the qvlink link against
// a pilot in the server role, for bench work and the simulator.
//
//   qvground [--host 127.0.0.1] [--udp-port 9696] [--tcp-port 9697] [--json]
//            [--duration S] [arm | takeoff H | land | mode N]
//   qvground param get NAME | param set NAME VALUE | param list | param save
//   qvground log download [-o FILE]
//   qvground mission upload FILE | download | start [T] | stop | clear
//   qvground upload FILE TARGET [--exit]
//
// It sends heartbeats (20 per second), asks the protocol version and the
// attitude (1/0, 10 Hz) and position (1/8, 2 Hz) streams, and connects the
// TCP channel once the aircraft answers. On a terminal it shows one status
// line rewritten in place; with --json it prints one JSON object per
// refresh (5 per second), one per line. With no answer within 5 s it
// reports the link offline and exits 1. A command is sent as message 2/3
// once the link is up; its acknowledgement and the change it makes in the
// telemetry are reported.
//
// The transfer commands talk over the TCP channel, where the aircraft
// sends its replies, and exit 0 when done, 1 on a failure or a timeout.
// Missions are CSV lines "index,time,type,p0,p1,p2,p3,p4,p5" as download
// prints them; upload checks the checksum the aircraft reports in 1/8.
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
#include <vector>

#include "link/qvlink_frame.h"

namespace {

// Drives the whole session from one loop in main around a single Station. Each pass sends what is
// due, waits briefly in receive, and lets on_message turn frames from either channel into
// telemetry, counters and Transfer state; the later steps read that state and decide what to
// report or send next. Transfer commands first confirm the TCP channel, then begin queues their
// requests once, and transfer_step watches for completion or timeout until finish sets an exit
// status. There are no threads, so the state needs no locking, but a step that blocks holds up the
// heartbeats too.
struct Options {
    const char *host = "127.0.0.1";
    int udp_port = 9696;
    int tcp_port = 9697;
    bool json = false;
    double duration = 0.0;  // 0: until interrupted
    int command = -1;       // 2/3 first byte
    double command_arg = 0.0;
    // Transfer command: "param", "log", "mission", "upload" (empty: none).
    std::string transfer, sub;
    std::vector<std::string> args;
    const char *out = "log.bin";
    bool exit_after = false;
};

// In status, the totals, the checksums and upload_status, -1 stands for not known yet, so a real 0
// stays distinct. Lines and chunks are maps keyed by the sender's index: items may arrive out of
// order or twice, yet are counted once and written in order. The start value of last_probe makes
// the first probe due at once.
struct Transfer {
    bool tcp_confirmed = false;
    double last_probe = -1e9, last_progress = 0, started = 0;
    bool begun = false;
    int status = -1;  // exit status once finished
    std::string out;  // bytes waiting for the TCP socket
    // param list / mission download
    int total = -1;
    std::map<int, std::string> lines;
    // log
    int32_t log_total = -1;
    std::map<int32_t, std::string> chunks;
    double last_chunk = 0;
    // mission upload
    int expected_checksum = -1;
    int checksum = -1;
    // upload
    int upload_status = -1, upload_received = 0;
};

// The latest values received, zero until then; have_attitude tells a real zero from nothing
// received. The fields come from two messages: device_id from 1/8, the others from 1/0.
struct Telemetry {
    bool have_attitude = false;
    float roll = 0, pitch = 0, yaw = 0, height = 0;
    int mode = 0, armed = 0, battery_percent = 0;
    float battery_voltage = 0;
    uint32_t device_id = 0;
};

// The -1e9 start times lie far in the past, so the link begins offline and the first heartbeat and
// request are due at once. main also relies on last_heard being below start to tell that nothing
// was heard yet.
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
    Transfer x;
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
            "                [arm | takeoff H | land | mode N]\n"
            "       qvground [OPTIONS] param get NAME | param set NAME VALUE | param list | param "
            "save\n"
            "       qvground [OPTIONS] log download [-o FILE]\n"
            "       qvground [OPTIONS] mission upload FILE | download | start [T] | stop | clear\n"
            "       qvground [OPTIONS] upload FILE TARGET [--exit]\n");
    exit(2);
}

// Accepts the text only when strtod uses all of it: "1.5" passes, "1.5m" and "" do not. On failure
// *out keeps its value.
bool parse_number(const char *text, double *out) {
    char *end = nullptr;
    errno = 0;
    double v = strtod(text, &end);
    if (errno || end == text || *end) return false;
    *out = v;
    return true;
}

// Words that no earlier branch takes become arguments of the transfer command, so options may
// stand on either side of it. -o and --exit are taken only after their own command. Without a
// transfer command, a refused value such as a take-off height out of range ends in usage.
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
            // The limit of 2.55 comes from send_command, which packs the height in hundredths into
            // one byte: 2.55 becomes 255.
            o.command = 3;
            o.command_arg = v;
        } else if (a == "mode" && more && parse_number(argv[++i], &v) && v >= 0 && v < 256)
            o.command = static_cast<int>(v);
        else if ((a == "param" || a == "log" || a == "mission") && more && o.transfer.empty()) {
            o.transfer = a;
            o.sub = argv[++i];
        } else if (a == "upload" && o.transfer.empty()) {
            o.transfer = a;
        } else if (a == "-o" && more && o.transfer == "log")
            o.out = argv[++i];
        else if (a == "--exit" && o.transfer == "upload")
            o.exit_after = true;
        else if (!o.transfer.empty())
            o.args.push_back(a);
        else
            usage();
    }
    size_t n = o.args.size();
    const std::string &t = o.transfer, &u = o.sub;
    // These counts are what begin and transfer_message rely on when they index args without
    // checking. A form missing here ends in usage, which exits and does not return.
    bool ok = t.empty() ||
              (t == "param" && ((u == "get" && n == 1) || (u == "set" && n == 2) ||
                                ((u == "list" || u == "save") && n == 0))) ||
              (t == "log" && u == "download" && n == 0) ||
              (t == "mission" && ((u == "upload" && n == 1) || (u == "download" && n == 0) ||
                                  (u == "start" && n <= 1) || u == "stop" || u == "clear")) ||
              (t == "upload" && n == 2);
    if (!ok) usage();
    return o;
}

// Sends one datagram without waiting; the result is dropped, so a lost frame is not repeated here.
// Repeating is up to the caller, as main does for the version and stream requests.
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

void transfer_message(Station &s, const qvlink_message_t *m);

// Called by both parsers with the Station as ctx, so traffic on either channel keeps the link
// online. The length tests come before the reads: the attitude block reads up to byte 42 of at
// least 53. Each frame is finally passed to transfer_message when a transfer command is active.
void on_message(const qvlink_message_t *m, void *ctx) {
    Station &s = *static_cast<Station *>(ctx);
    s.last_heard = now();
    s.counts[m->group * 256 + m->id]++;
    if (m->group == QVLINK_GROUP_SYSTEM && m->id == 3) s.beats_in_window++;
    if (m->group == QVLINK_GROUP_SYSTEM && m->id == 2)
        s.version.assign(reinterpret_cast<const char *>(m->payload),
                         strnlen(reinterpret_cast<const char *>(m->payload), m->length));
    // An acknowledgement names the message it answers in bytes 1 and 2, here group 2 and id 3.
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
    if (m->group == QVLINK_GROUP_TELEMETRY && m->id == 8 && m->length >= 20) {
        memcpy(&s.tel.device_id, m->payload + 12, 4);
        s.x.checksum = m->payload[8] | m->payload[9] << 8;
    }
    if (!s.opt.transfer.empty()) transfer_message(s, m);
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

// Starts a connection without waiting for it. A refused attempt shows up in receive, which closes
// the socket and sets tcp to -1, and main then starts a new one while the link is up. The parser
// is reset so that half a frame from an earlier connection cannot join the new stream.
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

// The poll of at most 10 ms paces the main loop. UDP is drained until empty, while TCP takes one
// read per pass and leaves the rest for the next. On TCP a read of 0, or an error other than "try
// again", closes the socket.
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

// Sends the command once, with no repeat. Command 3 sends two bytes, so a take-off to 1.2 goes out
// as 3 and 120; the others send nine, zero after the first. The telemetry is saved for
// report_command to compare with.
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
    // Reports early when the command is acknowledged and the mode or armed state has changed,
    // otherwise after 3 s. A command that changes neither is therefore reported after the full
    // wait, even if acknowledged.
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
    // Divided by the real length of the window, not by 1 s: 21 beats in 1.05 s give 20 per second.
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

// -- transfer commands ----------------------------------------------------------

void send_tcp(Station &s, uint8_t group, uint8_t id, const void *payload, uint8_t len) {
    // The frame is just queued in x.out; flush_tcp does the sending, so requests can be built
    // without regard to how much the socket takes at once.
    uint8_t buf[QVLINK_MAX_FRAME];
    int n = qvlink_frame_build(buf, group, id, payload, len);
    s.x.out.append(reinterpret_cast<const char *>(buf), static_cast<size_t>(n));
}

// Sends as much as the socket takes now and removes just that part, so a frame cut by a partial
// send continues on the next pass. On an error the bytes stay queued, and receive is left to
// notice a closed connection.
void flush_tcp(Station &s) {
    while (s.tcp >= 0 && !s.x.out.empty()) {
        ssize_t n = send(s.tcp, s.x.out.data(), s.x.out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n <= 0) return;
        s.x.out.erase(0, static_cast<size_t>(n));
    }
}

// The name follows two zero bytes and is cut at 40 without a terminator, so the frame's length
// marks its end.
void param_request(Station &s, const std::string &name) {
    uint8_t p[2 + 40] = {0, 0};
    size_t n = name.size() < 40 ? name.size() : 40;
    memcpy(p + 2, name.data(), n);
    send_tcp(s, QVLINK_GROUP_PARAM, 1, p, static_cast<uint8_t>(2 + n));
}

// The first status stays, so a later success cannot hide an earlier failure.
void finish(Station &s, int status) {
    if (s.x.status < 0) s.x.status = status;
}

uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

int32_t i32(const uint8_t *p) {
    uint32_t v = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                 static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

// Reads the layout parse_item writes, apart from the count in the first two bytes. The six values
// start at the odd offset 7, hence the copy.
std::string item_csv(const uint8_t *p) {
    int16_t q[6];
    memcpy(q, p + 7, 12);
    char line[120];
    snprintf(line, sizeof line, "%u,%u,%u,%d,%d,%d,%d,%d,%d", u16(p + 2), u16(p + 4), p[6], q[0],
             q[1], q[2], q[3], q[4], q[5]);
    return line;
}

// Turns replies into state while a transfer command is active. The parameter commands get, set and
// list finish here; the others are judged in transfer_step or finish at once in begin.
void transfer_message(Station &s, const qvlink_message_t *m) {
    Transfer &x = s.x;
    const std::string &t = s.opt.transfer, &u = s.opt.sub;
    const uint8_t *p = m->payload;
    if (m->group == QVLINK_GROUP_PARAM && m->id == 2 && m->length >= 48) {
        char name[41] = {};
        memcpy(name, p + 4, 40);
        float v;
        memcpy(&v, p + 44, 4);
        // The first reply about "count" proves the channel and is used up here. After that "count"
        // is an ordinary name, so "param get count" works.
        if (!x.tcp_confirmed && strcmp(name, "count") == 0) {
            x.tcp_confirmed = true;
            return;
        }
        if (t != "param") return;
        // Completion is judged by distinct index, so a repeated record does not end the list
        // early. Records with index 0 are left out.
        if (u == "list" && u16(p + 2) >= 1) {
            x.total = u16(p);
            char line[80];
            snprintf(line, sizeof line, "%s %.6g", name, static_cast<double>(v));
            x.lines[u16(p + 2)] = line;
            if (static_cast<int>(x.lines.size()) >= x.total) {
                for (const auto &kv : x.lines) printf("%s\n", kv.second.c_str());
                finish(s, 0);
            }
        } else if ((u == "get" || u == "set") && s.opt.args[0] == name) {
            // For a set, this value is the read-back that begin asked for after the write, so a
            // difference above 1e-6 is reported as not set.
            if (u == "set" && std::fabs(v - strtof(s.opt.args[1].c_str(), nullptr)) > 1e-6f) {
                printf("%s %.6g (not set)\n", name, static_cast<double>(v));
                finish(s, 1);
            } else {
                printf("%s %.6g\n", name, static_cast<double>(v));
                finish(s, 0);
            }
        }
    }
    if (t == "log" && m->group == QVLINK_GROUP_LOG && m->id == 1 && m->length >= 239) {
        int32_t total = i32(p), index = i32(p + 4);
        // The length test above guarantees 9 header bytes and 230 of data, so capping the count at
        // 230 keeps the copy inside the payload.
        int count = p[8] > 230 ? 230 : p[8];
        if (x.log_total < 0 && total > 0) x.log_total = total;
        if (index >= 1) x.chunks[index] = std::string(reinterpret_cast<const char *>(p + 9), count);
        x.last_chunk = now();
    }
    if (t == "mission" && u == "download" && m->group == QVLINK_GROUP_MISSION && m->id == 2 &&
        m->length >= 19) {
        x.total = u16(p);
        x.lines[u16(p + 2)] = item_csv(p);
    }
    if (t == "upload" && m->group == QVLINK_GROUP_FILE && m->id == 2 && m->length >= 3) {
        x.upload_received = u16(p);
        x.upload_status = p[2];
    }
}

bool read_file(const std::string &path, std::string *out) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    fclose(f);
    return true;
}

// One mission CSV line into the 19-byte item layout; false when malformed.
bool parse_item(const char *line, uint16_t count, uint8_t out[19]) {
    long v[9];
    // All nine numbers must be present, and each is checked against its field before a cast could
    // cut it: 1 to 1024 for the index, 16 bits for the time, 8 for the type, signed 16 for the six
    // values. Index 300 is then stored as bytes 44 and 1.
    int n = sscanf(line, "%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld,%ld", &v[0], &v[1], &v[2], &v[3], &v[4],
                   &v[5], &v[6], &v[7], &v[8]);
    if (n != 9 || v[0] < 1 || v[0] > 1024 || v[1] < 0 || v[1] > 65535 || v[2] < 0 || v[2] > 255)
        return false;
    for (int i = 3; i < 9; i++)
        if (v[i] < -32768 || v[i] > 32767) return false;
    out[0] = static_cast<uint8_t>(count);
    out[1] = static_cast<uint8_t>(count >> 8);
    out[2] = static_cast<uint8_t>(v[0]);
    out[3] = static_cast<uint8_t>(v[0] >> 8);
    out[4] = static_cast<uint8_t>(v[1]);
    out[5] = static_cast<uint8_t>(v[1] >> 8);
    out[6] = static_cast<uint8_t>(v[2]);
    for (int i = 0; i < 6; i++) {
        int16_t q = static_cast<int16_t>(v[3 + i]);
        memcpy(out + 7 + 2 * i, &q, 2);
    }
    return true;
}

// Called once, from transfer_step, after the channel is confirmed; x.started is the base for the
// timeouts. Requests are just queued. Save, start, stop and clear do not wait for a reply, so they
// finish at once and rely on the flush that follows.
void begin(Station &s) {
    Transfer &x = s.x;
    const std::string &t = s.opt.transfer, &u = s.opt.sub;
    const std::vector<std::string> &a = s.opt.args;
    x.begun = true;
    x.started = now();
    if (t == "param") {
        if (u == "get") param_request(s, a[0]);
        if (u == "set") {
            uint8_t rec[48] = {};
            memcpy(rec + 4, a[0].data(), a[0].size() < 40 ? a[0].size() : 40);
            float v = strtof(a[1].c_str(), nullptr);
            memcpy(rec + 44, &v, 4);
            // The write goes first and the read of the same name follows on the same ordered
            // stream, so the reply can show the value after the write.
            send_tcp(s, QVLINK_GROUP_PARAM, 2, rec, 48);
            param_request(s, a[0]);
        }
        if (u == "list") {
            const uint8_t p[2] = {0xFF, 0xFF};
            send_tcp(s, QVLINK_GROUP_PARAM, 1, p, 2);
        }
        if (u == "save") {
            const uint8_t z = 0;
            send_tcp(s, QVLINK_GROUP_PARAM, 3, &z, 1);
            printf("save requested\n");
            finish(s, 0);
        }
    } else if (t == "log") {
        const uint8_t p[4] = {0xFF, 0xFF, 0xFF, 0xFF};
        send_tcp(s, QVLINK_GROUP_LOG, 0, p, 4);
        x.last_chunk = now();
    } else if (t == "mission") {
        if (u == "upload") {
            std::string text;
            if (!read_file(a[0], &text)) {
                fprintf(stderr, "qvground: cannot read %s\n", a[0].c_str());
                finish(s, 1);
                return;
            }
            std::vector<std::string> lines;
            size_t pos = 0;
            while (pos < text.size()) {
                size_t e = text.find('\n', pos);
                if (e == std::string::npos) e = text.size();
                std::string line = text.substr(pos, e - pos);
                pos = e + 1;
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (!line.empty() && line[0] != '#') lines.push_back(line);
            }
            uint16_t count = static_cast<uint16_t>(lines.size());
            int sum = 0;
            for (const std::string &line : lines) {
                uint8_t item[19];
                // The size test fails on the first line, so a file with more than 1024 items is
                // refused before any of it is queued.
                if (lines.size() > 1024 || !parse_item(line.c_str(), count, item)) {
                    fprintf(stderr, "qvground: bad mission line: %s\n", line.c_str());
                    finish(s, 1);
                    return;
                }
                sum += item[6];
                send_tcp(s, QVLINK_GROUP_MISSION, 2, item, 19);
            }
            // The checksum is the sum of the type bytes cut to 16 bits: types 1, 2 and 3 give 6.
            // Resetting x.checksum drops what was reported before the upload, so the comparison
            // waits for a newly received report.
            x.expected_checksum = sum & 0xFFFF;
            x.checksum = -1;
        } else if (u == "download") {
            const uint8_t p[2] = {0xFF, 0xFF};
            send_tcp(s, QVLINK_GROUP_MISSION, 1, p, 2);
        } else if (u == "start" || u == "stop") {
            uint8_t p[5] = {static_cast<uint8_t>(u == "start"), 0, 0, 0, 0};
            double tt = a.empty() ? 0.0 : strtod(a[0].c_str(), nullptr);
            // Sent in tenths: "start 2.5" gives 25. A missing or non-positive time gives 0.
            uint32_t tenths = tt > 0 ? static_cast<uint32_t>(lround(tt * 10.0)) : 0;
            memcpy(p + 1, &tenths, 4);
            send_tcp(s, QVLINK_GROUP_CONTROL, 8, p, 5);
            printf("mission %s sent\n", u.c_str());
            finish(s, 0);
        } else if (u == "clear") {
            const uint8_t one = 1;
            send_tcp(s, QVLINK_GROUP_MISSION, 0, &one, 1);
            printf("mission clear sent\n");
            finish(s, 0);
        }
    } else if (t == "upload") {
        std::string data;
        if (!read_file(a[0], &data) || a[1].size() >= 80) {
            fprintf(stderr, "qvground: cannot read %s or target too long\n", a[0].c_str());
            finish(s, 1);
            return;
        }
        // Rounds up, so 450 bytes make 3 chunks, the last with 50 bytes and zero padding. The
        // number must fit the two bytes at 81 and 82 of the start frame, hence the limit of 65535.
        size_t chunks = (data.size() + 199) / 200;
        if (chunks == 0 || chunks > 65535) {
            fprintf(stderr, "qvground: %s is empty or too large\n", a[0].c_str());
            finish(s, 1);
            return;
        }
        uint8_t start[83] = {};
        start[0] = s.opt.exit_after ? 1 : 0;
        memcpy(start + 1, a[1].data(), a[1].size());
        start[81] = static_cast<uint8_t>(chunks);
        start[82] = static_cast<uint8_t>(chunks >> 8);
        send_tcp(s, QVLINK_GROUP_FILE, 0, start, 83);
        for (size_t i = 0; i < chunks; i++) {
            uint8_t c[202] = {};
            c[0] = static_cast<uint8_t>(i + 1);
            c[1] = static_cast<uint8_t>((i + 1) >> 8);
            size_t n = data.size() - i * 200 < 200 ? data.size() - i * 200 : 200;
            memcpy(c + 2, data.data() + i * 200, n);
            send_tcp(s, QVLINK_GROUP_FILE, 1, c, 202);
        }
        x.total = static_cast<int>(chunks);
    }
}

// Called on each pass while the link is up. The order matters: probe until confirmed, begin once,
// flush, then judge the state that transfer_message has filled. Each judgement ends in finish or
// leaves things for the next pass.
void transfer_step(Station &s) {
    Transfer &x = s.x;
    const std::string &t = s.opt.transfer, &u = s.opt.sub;
    double tn = now();
    if (s.tcp < 0) return;
    // Replies come on the TCP channel once the aircraft has accepted it: a
    // request for the parameter "count" confirms that.
    if (!x.tcp_confirmed) {
        if (tn - x.last_probe >= 0.5) {
            param_request(s, "count");
            x.last_probe = tn;
        }
        flush_tcp(s);
        return;
    }
    if (!x.begun) begin(s);
    flush_tcp(s);
    if (x.status >= 0) return;
    double waited = tn - x.started;
    if (t == "param" && waited > 5.0) {
        fprintf(stderr, "qvground: no reply\n");
        finish(s, 1);
    }
    if (t == "log") {
        if (x.log_total > 0 && static_cast<int32_t>(x.chunks.size()) >= x.log_total) {
            FILE *f = fopen(s.opt.out, "wb");
            size_t bytes = 0;
            // The map yields chunks by index, so the file is in order however they arrived. fclose
            // is checked afterwards, since buffered data may fail to reach the file only then.
            for (const auto &kv : x.chunks) {
                if (f) fwrite(kv.second.data(), 1, kv.second.size(), f);
                bytes += kv.second.size();
            }
            if (!f || fclose(f) != 0) {
                fprintf(stderr, "qvground: cannot write %s\n", s.opt.out);
                finish(s, 1);
                return;
            }
            printf("log: %zu bytes in %d chunks to %s\n", bytes, x.log_total, s.opt.out);
            finish(s, 0);
        } else if (tn - x.last_chunk > 1.0) {
            if (x.log_total < 0) {
                fprintf(stderr, "qvground: no log\n");
                finish(s, 1);
                return;
            }
            // Ask the missing chunks again, a few at a time.
            int asked = 0;
            // Walks the indices and asks for up to 20 that are absent. Setting last_chunk
            // afterwards restarts the quiet second, which gives these requests time to be answered
            // before the next batch.
            for (int32_t k = 1; k <= x.log_total && asked < 20; k++) {
                if (x.chunks.count(k)) continue;
                uint8_t p[4];
                memcpy(p, &k, 4);
                send_tcp(s, QVLINK_GROUP_LOG, 0, p, 4);
                asked++;
            }
            x.last_chunk = tn;
            if (waited > 60.0) finish(s, 1);
        }
    }
    if (t == "mission" && u == "download") {
        if (x.total >= 0 && static_cast<int>(x.lines.size()) >= x.total) {
            for (const auto &kv : x.lines) printf("%s\n", kv.second.c_str());
            finish(s, 0);
        } else if (waited > 2.0 && x.total < 0) {
            finish(s, 0);  // an empty mission sends nothing
        }
    }
    if (t == "mission" && u == "upload") {
        // The wait of 0.6 s is longer than one interval of the 2 Hz stream that carries the
        // checksum, so a match is not accepted on a report that arrives right after the upload
        // began.
        if (x.checksum == x.expected_checksum && waited > 0.6) {
            printf("mission: checksum %d\n", x.checksum);
            finish(s, 0);
        } else if (waited > 5.0) {
            fprintf(stderr, "qvground: checksum %d, expected %d\n", x.checksum,
                    x.expected_checksum);
            finish(s, 1);
        }
    }
    if (t == "upload") {
        if (tn - x.last_progress >= 0.2 && x.upload_status >= 0) {
            printf("upload: %d/%d chunks, status %d\n", x.upload_received, x.total,
                   x.upload_status);
            fflush(stdout);
            x.last_progress = tn;
        }
        if (x.upload_status == 2 || x.upload_status == 3) {
            printf("upload: %s (%d chunks)\n", x.upload_status == 2 ? "done" : "failed",
                   x.upload_received);
            finish(s, x.upload_status == 2 ? 0 : 1);
        } else if (waited > 60.0) {
            finish(s, 1);
        }
    }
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
            // Stepping by 0.05 rather than setting to t keeps the average at 20 per second
            // although passes come at uneven times. When more than one beat behind, as on the
            // first pass, it jumps to t so that no burst follows.
            s.last_beat += 0.05;
            if (t - s.last_beat > 0.05) s.last_beat = t;
        }
        bool up = online(s);
        // Repeats each second until a version has arrived and the streams were asked for while the
        // link was up. Losing the link starts the asking again, so the streams are requested anew
        // when the aircraft returns.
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
        // Held back until an attitude frame has arrived, so the saved telemetry holds received
        // mode and armed values to compare with.
        if (up && s.opt.command >= 0 && !s.command_sent && s.tel.have_attitude) send_command(s);
        receive(s);
        update_rates(s);
        report_command(s);
        if (!s.opt.transfer.empty()) {
            if (up) transfer_step(s);
            if (s.x.status >= 0) {
                // finish may have come right after a request was queued, so what is left is
                // offered to the socket once more before leaving.
                flush_tcp(s);
                status = s.x.status;
                break;
            }
        }
        if (s.opt.transfer.empty() && now() - s.last_show >= 0.2) {
            show(s);
            s.last_show = now();
        }
        // True when nothing has been heard since the start; a link that worked once and is lost
        // later shows as offline without ending the program.
        if (s.last_heard < s.start && now() - s.start >= 5.0) {
            if (s.opt.transfer.empty()) show(s);
            if (!s.opt.json)
                printf("\nqvground: no link with %s:%d within 5 s\n", s.opt.host, s.opt.udp_port);
            status = 1;
            break;
        }
        if (s.opt.duration > 0 && now() - s.start >= s.opt.duration) break;
    }
    if (!s.opt.json && s.opt.transfer.empty()) printf("\n");
    if (s.tcp >= 0) close(s.tcp);
    close(s.udp);
    return status;
}
