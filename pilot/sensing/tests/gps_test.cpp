// GPS messages (UBX and NMEA) and the two receivers on a pseudo-terminal
// standing in for /dev/ttyS3.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "sensing/gps.h"
#include "sensing/gps_frames.h"
#include "sensing/hal_dev.h"
#include "sensing_fixture.h"

namespace {

using namespace sensingtest;

// Stores the low four bytes of `v` at `b[at]`, least significant first. The 64-bit argument takes
// signed and unsigned field values alike, and the unsigned cast keeps the shift plain for
// negatives: -1234 becomes 2E FB FF FF. The caller must have sized `b` to at least `at + 4` bytes.
void put32(Bytes &b, size_t at, int64_t v) {
    for (int i = 0; i < 4; i++)
        b[at + i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (8 * i));
}

// An independent UBX frame writer (Fletcher over class..payload).
Bytes ubx(uint8_t cls, uint8_t id, const Bytes &payload) {
    // The length goes low byte first and counts the payload alone, so 92 bytes give 5C 00 and a
    // frame of 6 + 92 + 2 = 100 bytes.
    Bytes f = {0xB5,
               0x62,
               cls,
               id,
               static_cast<uint8_t>(payload.size()),
               static_cast<uint8_t>(payload.size() >> 8)};
    append(f, payload);
    uint8_t a = 0, b = 0;
    // Starts at index 2 because the two sync bytes are not part of the checksum. `b` adds up the
    // running values of `a`, so swapped bytes change it even when their plain sum stays the same.
    for (size_t i = 2; i < f.size(); i++) {
        a = static_cast<uint8_t>(a + f[i]);
        b = static_cast<uint8_t>(b + a);
    }
    f.push_back(a);
    f.push_back(b);
    return f;
}

// Builds one complete NAV-PVT frame whose fields carry different values, so a decoder that reads a
// wrong offset or mixes up two fields fails in `expect_pvt`. Bytes not set here stay zero. The two
// functions must be changed together.
Bytes nav_pvt() {
    Bytes p(92, 0);
    p[20] = 3;                 // fix type
    p[23] = 14;                // satellites
    put32(p, 24, 85455938);    // lon 8.5455938
    put32(p, 28, -473977419);  // lat -47.3977419
    put32(p, 36, 488123);      // hMSL mm
    put32(p, 40, 1500);        // hAcc mm
    put32(p, 44, 2500);        // vAcc mm
    put32(p, 48, -1234);       // velN mm/s
    put32(p, 52, 5678);        // velE
    put32(p, 56, 90);          // velD
    put32(p, 60, 5810);        // gSpeed
    put32(p, 64, 12345678);    // headMot 1e-5 deg
    put32(p, 68, 300);         // sAcc
    put32(p, 72, 500000);      // headAcc 1e-5 deg
    return ubx(1, 7, p);
}

// Checks the values of `nav_pvt` after scaling: position from 1e-7 degrees to degrees, lengths and
// speeds from millimetres to metres, angles from 1e-5 degrees to radians.
void expect_pvt(const gps_sample &s) {
    EXPECT_EQ(s.fix, 3);
    EXPECT_EQ(s.fix3d, 1);
    EXPECT_EQ(s.num_sv, 14);
    // 1e-9 degrees is about 0.1 mm on the ground. Single precision near 47 degrees steps by
    // roughly 4e-6, so this bound holds only if latitude and longitude stay in double.
    EXPECT_NEAR(s.lon, 8.5455938, 1e-9);
    EXPECT_NEAR(s.lat, -47.3977419, 1e-9);
    EXPECT_NEAR(s.alt, 488.123f, 1e-3f);
    EXPECT_NEAR(s.eph, 1.5f, 1e-6f);
    EXPECT_NEAR(s.epv, 2.5f, 1e-6f);
    EXPECT_NEAR(s.vn, -1.234f, 1e-6f);
    EXPECT_NEAR(s.ve, 5.678f, 1e-6f);
    EXPECT_NEAR(s.vd, 0.09f, 1e-6f);
    EXPECT_NEAR(s.gspeed, 5.81f, 1e-6f);
    EXPECT_NEAR(s.cog, 123.45678 * M_PI / 180.0, 1e-5);
    EXPECT_NEAR(s.sacc, 0.3f, 1e-6f);
    EXPECT_NEAR(s.head_acc, 5.0 * M_PI / 180.0, 1e-6);
    EXPECT_EQ(s.configured, 1);
}

// Feeds the bytes one at a time and returns how many NAV-PVT frames were decoded into `s`. The
// parser is not reset here, so an unfinished frame from one call continues into the next.
// `frames`, if given, is raised for each completed frame of any kind.
int feed_ubx(ubx_parser_t *p, const Bytes &b, gps_sample *s, int *frames = nullptr) {
    int pvt = 0;
    for (uint8_t c : b) {
        ubx_frame_t f;
        if (!ubx_parser_feed(p, c, &f)) continue;
        if (frames) (*frames)++;
        // Adds the decoder's own return value, so the count covers decoding as well as framing.
        if (f.cls == 1 && f.id == 7) pvt += ubx_decode_nav_pvt(f.payload, f.len, s);
    }
    return pvt;
}

TEST(Ubx, ConfigurationBytesMatchPublishedFrames) {
    // One buffer serves all the builders. Each writes from the start and returns its length, so
    // the checks of one frame must come before the next builder is called.
    uint8_t f[UBX_FRAME_MAX];
    // CFG-MSG NAV-PVT rate 1 and CFG-RATE 100 ms as commonly published.
    size_t n = ubx_cfg_msg_pvt(f);
    // The checksum can be followed by hand: over 06 01 03 00 01 07 01 the first sum runs 06 07 0A
    // 0A 0B 12 13, and the sum of those values ends at 51 (hex).
    EXPECT_EQ(Bytes(f, f + n),
              (Bytes{0xB5, 0x62, 0x06, 0x01, 0x03, 0x00, 0x01, 0x07, 0x01, 0x13, 0x51}));
    n = ubx_cfg_rate(f);
    EXPECT_EQ(Bytes(f, f + n), (Bytes{0xB5, 0x62, 0x06, 0x08, 0x06, 0x00, 0x64, 0x00, 0x01, 0x00,
                                      0x01, 0x00, 0x7A, 0x12}));
    n = ubx_cfg_nav5(f);
    // 36 payload bytes plus 8 of framing. The payload starts at index 6, so `f[8]` and `f[9]` are
    // payload bytes 2 and 3, the same two that the receiver test checks later.
    ASSERT_EQ(n, 44u);
    EXPECT_EQ(f[6], 0x05);  // mask: dynamic model and fix mode
    EXPECT_EQ(f[8], 7);
    EXPECT_EQ(f[9], 2);
    n = ubx_cfg_prt(115200, f);
    ASSERT_EQ(n, 28u);
    EXPECT_EQ(f[6], 1);  // UART 1
    // The rate sits low byte first at payload offset 8: 115200 is 0x01C200, sent as 00 C2 01.
    EXPECT_EQ(f[14] | (f[15] << 8) | (f[16] << 16), 115200);
    // Wraps the same 20 payload bytes with the test's own writer, which checks header, length and
    // checksum at once.
    EXPECT_EQ(Bytes(f, f + n), ubx(6, 0, Bytes(f + 6, f + 26)));
}

TEST(Ubx, NavPvtScaling) {
    ubx_parser_t p;
    ubx_parser_reset(&p);
    // Zeroed first, so the nonzero values checked below, `configured` included, must have been
    // written by the decoder.
    gps_sample s{};
    ASSERT_EQ(feed_ubx(&p, nav_pvt(), &s), 1);
    expect_pvt(s);
}

// Each case feeds one broken input, which must decode to nothing, and then good frames to the same
// parser without a reset, which must recover by itself.
TEST(Ubx, BadFramesAreSkippedAndTheNextIsTaken) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    std::vector<Case> cases;
    {
        Bytes b = {0xB5, 0x62, 1, 7, 0xFF, 0xFF};
        // Neighbouring filler bytes differ by 13, so B5 is followed by C2 and the filler can't
        // form a sync pair of its own.
        for (int i = 0; i < 300; i++) b.push_back(static_cast<uint8_t>(i * 13));
        cases.push_back({"length 65535", b});
    }
    {
        Bytes b = {0xB5, 0x62, 1, 7, 101, 0};  // one beyond the buffer
        cases.push_back({"length 101", b});
    }
    // Payload bytes occupy indices 6 to 97 of the frame, so 50 is inside the payload while 98 and
    // 99 are the two checksum bytes.
    for (size_t at : {size_t{50}, size_t{98}, size_t{99}}) {
        Bytes b = nav_pvt();
        b[at] ^= 0x01;
        cases.push_back({at == 50 ? "payload bit" : at == 98 ? "ck_a" : "ck_b", b});
    }
    {
        Bytes b = nav_pvt();
        // Leaves the header and 54 of the 92 payload bytes. By its length field the frame still
        // lacks 38 payload and 2 checksum bytes, so the start of whatever comes next can be taken
        // for its rest.
        b.resize(60);
        cases.push_back({"cut", b});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ubx_parser_t p;
        ubx_parser_reset(&p);
        gps_sample s{};
        EXPECT_EQ(feed_ubx(&p, c.bytes, &s), 0);
        // Two good frames, because the broken one may swallow the first. At least one must then be
        // decoded, and with the right values.
        Bytes two = nav_pvt();
        append(two, nav_pvt());
        EXPECT_GE(feed_ubx(&p, two, &s), 1);
        expect_pvt(s);
    }
}

// An independent NMEA sentence writer.
std::string nmea(const std::string &body) {
    // The checksum is the XOR of the characters between `$` and `*`, both left out.
    uint8_t x = 0;
    for (char c : body) x ^= static_cast<uint8_t>(c);
    char tail[8];
    std::snprintf(tail, sizeof tail, "*%02X\r\n", x);
    return "$" + body + tail;
}

// One fix spread over three sentences: RMC for position, speed and course, GGA for satellites and
// altitude, GSA for fix type and dilution. The hemisphere letters go into RMC and GGA alike, while
// `status` affects RMC only.
std::string nmea_set(char ns, char ew, char status = 'A') {
    return nmea(std::string("GPRMC,123519.00,") + status + ",4807.038," + ns + ",01131.000," + ew +
                ",022.4,084.4,230394,003.1,W") +
           nmea(std::string("GPGGA,123519.00,4807.038,") + ns + ",01131.000," + ew +
                ",1,08,0.9,545.4,M,46.9,M,,") +
           nmea("GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1");
}

// Returns whether a full set is ready after the last character. The caller resets the parser
// beforehand, as its state carries over between calls.
int feed_nmea(nmea_parser_t *p, const std::string &s) {
    for (char c : s) nmea_parser_feed(p, c);
    return nmea_complete(p);
}

TEST(Nmea, HemispheresAndFields) {
    // NMEA packs degrees and minutes together: 4807.038 is 48 degrees and 7.038 minutes, or
    // 48.1173 degrees.
    const double lat = 48.0 + 7.038 / 60.0, lon = 11.0 + 31.0 / 60.0;
    const struct {
        char ns, ew;
        double lat, lon;
    } cases[] = {
        {'N', 'E', lat, lon}, {'S', 'E', -lat, lon}, {'N', 'W', lat, -lon}, {'S', 'W', -lat, -lon}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(1, c.ns) + c.ew);
        nmea_parser_t p;
        nmea_parser_reset(&p);
        ASSERT_EQ(feed_nmea(&p, nmea_set(c.ns, c.ew)), 1);
        gps_sample s{};
        nmea_take(&p, &s);
        EXPECT_NEAR(s.lat, c.lat, 1e-9);
        EXPECT_NEAR(s.lon, c.lon, 1e-9);
        // 22.4 knots are about 11.52 m/s. With a course of 84.4 degrees nearly all of it goes
        // east: about 1.12 m/s north and 11.47 m/s east.
        EXPECT_NEAR(s.gspeed, 22.4f * 0.5144f, 1e-4f);
        EXPECT_NEAR(s.vn, s.gspeed * std::cos(84.4 * M_PI / 180.0), 1e-3);
        EXPECT_NEAR(s.ve, s.gspeed * std::sin(84.4 * M_PI / 180.0), 1e-3);
        // The variation's own `W` makes it negative, whichever longitude hemisphere the case uses.
        EXPECT_NEAR(s.mag_var, -3.1f, 1e-5f);
        EXPECT_EQ(s.num_sv, 8);
        EXPECT_NEAR(s.alt, 545.4f, 1e-4f);
        EXPECT_EQ(s.fix, 3);
        EXPECT_NEAR(s.pdop, 2.5f, 1e-6f);
        EXPECT_NEAR(s.hdop, 1.3f, 1e-6f);
        EXPECT_NEAR(s.vdop, 2.1f, 1e-6f);
        EXPECT_EQ(nmea_complete(&p), 0);  // taken
    }
}

TEST(Nmea, InvalidOrCorruptSentencesDeliverNothing) {
    // The first `*` belongs to the RMC sentence, as `nmea_set` puts that one first.
    const size_t star = nmea_set('N', 'E').find('*');
    // Re-spell the first checksum in lower case where it has a letter.
    // An RMC whose checksum has a letter, spelled in lower case.
    std::string bad_lower;
    // Varies the time field until the checksum contains a hex letter, since digits alone look the
    // same in both cases. The first hit ends the loop.
    for (int t = 0; bad_lower.empty() && t < 256; t++) {
        const std::string body =
            "GPRMC," + std::to_string(t) + ",A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W";
        uint8_t x = 0;
        for (char c : body) x ^= static_cast<uint8_t>(c);
        char t2[8];
        std::snprintf(t2, sizeof t2, "*%02x\r\n", x);
        if (std::strpbrk(t2, "abcdef")) bad_lower = "$" + body + t2;
    }
    ASSERT_FALSE(bad_lower.empty());
    std::string flipped = nmea_set('N', 'E');
    // The RMC body ends in `003.1,W`, so three places before `*` is the last digit of the
    // variation: 003.1 turns into 003.2 under the old checksum.
    flipped[star - 3] = flipped[star - 3] == '1' ? '2' : '1';  // payload changed, checksum kept
    const struct {
        const char *name;
        std::string text;
    } cases[] = {
        {"status V", nmea_set('N', 'E', 'V')},
        {"flipped digit", flipped},
        {"lower-case check", bad_lower +
                                 nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,") +
                                 nmea("GPGSA,A,3,,,,,,,,,,,,,2.5,1.3,2.1")},
        {"no RMC", nmea("GPGGA,1,4807.038,N,01131.000,E,1,08,0.9,545.4,M,,,,") +
                       nmea("GPGSA,A,3,,,,,,,,,,,,,2.5,1.3,2.1")},
    };
    // The GGA and GSA sentences are well formed in each case, so the RMC alone decides that no set
    // is completed.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        nmea_parser_t p;
        nmea_parser_reset(&p);
        EXPECT_EQ(feed_nmea(&p, c.text), 0);
    }
}

// The receivers on a pseudo-terminal at <root>/dev/ttyS3.
std::vector<std::string> g_lines;
// Copies the text into a string, so the stored lines don't depend on the logger's buffer.
void capture(uint8_t, const char *line) {
    g_lines.emplace_back(line);
}

// Plays the receiver at the master end of a pseudo-terminal while the code under test opens the
// other end as its serial port. `send` and `take` are the two directions, and `count` looks
// through the captured console lines.
class GpsPort : public Board {
  protected:
    void SetUp() override {
        Board::SetUp();
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        // The link must be in place before `probe()` opens the port, and the slave can be opened
        // only after `grantpt` and `unlockpt`.
        ASSERT_EQ(symlink(ptsname(master_), host("/dev/ttyS3").c_str()), 0);
        // Without this the read loop in `take` would block once the terminal is empty.
        fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
        g_lines.clear();
        console_set_level(1);
        // Installed before `probe()` and `gps_init()`, so that messages from those two are
        // captured as well.
        console_set_log_sink(capture);
        probe();
        gps_init();
    }
    void TearDown() override {
        console_set_log_sink(nullptr);
        console_set_level(0);
        hal_gps_port_close();
        // GoogleTest calls this even after a fatal failure in `SetUp`, so `master_` may still be
        // -1.
        if (master_ >= 0) close(master_);
        Board::TearDown();
    }
    // Waits (at most 2 s) until pilot's side can read everything sent.
    void send(const Bytes &b) {
        ASSERT_EQ(::write(master_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        int n = 0;
        // FIONREAD counts the bytes pilot has not read yet, including those of earlier sends.
        // Waiting here makes the next `gps_update` see the whole message whatever the scheduling.
        while (ioctl(hal_gps_port_fd(), FIONREAD, &n) == 0 && n < static_cast<int>(b.size()) &&
               std::chrono::steady_clock::now() < end)
            usleep(200);
        ASSERT_GE(n, static_cast<int>(b.size()));
    }
    Bytes take() {
        Bytes out;
        uint8_t buf[512];
        ssize_t n;
        while ((n = ::read(master_, buf, sizeof buf)) > 0) out.insert(out.end(), buf, buf + n);
        return out;
    }
    // Counts lines, not occurrences: a line holding the text twice adds one.
    int count(const std::string &part) const {
        int n = 0;
        for (const std::string &l : g_lines) n += l.find(part) != std::string::npos;
        return n;
    }
    int master_ = -1;
};

// Splits what pilot sent into UBX frames (class, id, payload).
struct Sent {
    uint8_t cls, id;
    Bytes payload;
};
// Moves the complete frames from `pending` to `out` and leaves an unfinished tail for the next
// call, since one `take` may end in the middle of a frame.
void split_frames(Bytes *pending, std::vector<Sent> *out) {
    // 8 bytes is the smallest frame: six of header, two of checksum, no payload.
    while (pending->size() >= 8) {
        if ((*pending)[0] != 0xB5 || (*pending)[1] != 0x62) {
            // Drops one byte at a time until a sync pair leads the buffer.
            pending->erase(pending->begin());
            continue;
        }
        const size_t len = (*pending)[4] | ((*pending)[5] << 8);
        if (pending->size() < len + 8) return;
        Bytes f(pending->begin(), pending->begin() + static_cast<long>(len + 8));
        EXPECT_EQ(f, ubx(f[2], f[3], Bytes(f.begin() + 6, f.end() - 2)));  // checksum
        out->push_back({f[2], f[3], Bytes(f.begin() + 6, f.end() - 2)});
        pending->erase(pending->begin(), pending->begin() + static_cast<long>(len + 8));
    }
}

TEST_F(GpsPort, ConfiguresInOrderThenDeliversNavPvt) {
    ASSERT_EQ(hal_present(HAL_SLOT_GPS_BIN), 1);
    ASSERT_EQ(hal_present(HAL_SLOT_GPS_NMEA), 1);
    std::vector<Sent> sent;
    Bytes pending;
    size_t answered = 0;
    // 2000 steps of 2 ms bound the wait at 4 s of simulated time, so a stalled configuration fails
    // the test and doesn't hang it.
    for (int i = 0; i < 2000 && count("Configure GPS successfully!") == 0; i++) {
        gps_update(0.002f);
        append(pending, take());
        split_frames(&pending, &sent);
        // `answered` outlives the outer loop, so each command is acknowledged once. The reply is
        // class 5, id 1, naming the class and id of the command.
        for (; answered < sent.size(); answered++)
            send(ubx(5, 1, Bytes{sent[answered].cls, sent[answered].id}));
    }
    ASSERT_EQ(count("Configure GPS successfully!"), 1);
    ASSERT_EQ(sent.size(), 5u);
    const uint8_t ids[] = {0x00, 0x00, 0x01, 0x24, 0x08};
    for (int k = 0; k < 5; k++) {
        EXPECT_EQ(sent[k].cls, 6);
        EXPECT_EQ(sent[k].id, ids[k]) << k;
    }
    auto baud = [](const Bytes &p) { return p[8] | (p[9] << 8) | (p[10] << 16); };
    EXPECT_EQ(baud(sent[0].payload), 9600);
    EXPECT_EQ(baud(sent[1].payload), 115200);
    EXPECT_EQ(sent[2].payload, (Bytes{1, 7, 1}));
    EXPECT_EQ(sent[3].payload[2], 7);
    EXPECT_EQ(sent[3].payload[3], 2);
    EXPECT_EQ(sent[4].payload[0] | (sent[4].payload[1] << 8), 100);
    EXPECT_EQ(count("GPS module buadrate is 9600 ."), 1);
    EXPECT_EQ(count("GPS module found!!"), 1);
    EXPECT_EQ(count("failed!"), 0);
    // With prompt answers no step may be repeated, which also fits the count of exactly five
    // frames.
    EXPECT_EQ(count("reconfigure"), 0);

    // Acknowledgements alone don't count as GPS data; the flag rises with the first NAV-PVT.
    EXPECT_EQ(gps_ever(), 0);
    send(nav_pvt());
    gps_update(0.002f);
    gps_sample s;
    ASSERT_EQ(gps_get(&s), 1);
    expect_pvt(s);
    EXPECT_EQ(gps_ever(), 1);
    // A step without new bytes: the sample was already taken, so nothing is returned, and its age
    // has grown by this one step.
    gps_update(0.002f);
    EXPECT_EQ(gps_get(&s), 0);
    EXPECT_NEAR(gps_age(), 0.002f, 1e-6f);
}

TEST_F(GpsPort, MuteReceiverIsGivenUpThenNmeaIsRead) {
    // 1 s pause, then five tries of 0.5 s each.
    float t = 0.0f;
    // The limit lies just above the expected 3.5 s (1 + 5 × 0.5). `take` empties the terminal and
    // throws the commands away unanswered.
    for (; t < 3.6f && count("NOT found") == 0; t += 0.002f) {
        gps_update(0.002f);
        take();
    }
    EXPECT_EQ(count("GPS module NOT found!!"), 1);
    // Five tries make four repeats.
    EXPECT_EQ(count("reconfigure GPS.............."), 4);
    EXPECT_NEAR(t, 3.5f, 0.01f);
    // The failure message itself contains `found!!`, so a count of one means the success message
    // was not printed.
    EXPECT_EQ(count("found!!"), 1);
    EXPECT_EQ(gps_stale(), 1);

    const std::string text = nmea_set('S', 'W');
    send(Bytes(text.begin(), text.end()));
    int calls = 0;
    gps_sample s;
    while (calls < 20) {
        gps_update(0.002f);
        calls++;
        if (gps_get(&s)) break;
    }
    // The bytes are read on the first call; delivery follows more than
    // 10 ms of quiet.
    EXPECT_GE(calls, 6);
    // More than 10 ms of quiet at 2 ms a step is at least five further calls after the first; the
    // upper bound leaves room for rounding.
    EXPECT_LE(calls, 8);
    EXPECT_LT(s.lat, -48.0);
    EXPECT_LT(s.lon, -11.0);
    EXPECT_EQ(gps_stale(), 0);
}

}  // namespace
