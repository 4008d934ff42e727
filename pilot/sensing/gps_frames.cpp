/*
 * Builds UBX configuration frames and decodes UBX and NMEA byte streams into gps_sample. On the
 * UBX side, ubx_parser_feed assembles and checks a frame, and ubx_decode_nav_pvt converts its
 * payload. On the NMEA side one solution is spread over three sentences: nmea_parser_feed merges
 * them, nmea_complete tells when all are in, and nmea_take hands the result over and starts the
 * next round. All parser state lives in the caller's structs, which must be reset before the first
 * byte.
 */
#include "sensing/gps_frames.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// U_SYNC1 has to stay 0, because ubx_parser_reset reaches the start state by zeroing the struct.
enum UbxState : uint8_t {
    U_SYNC1,
    U_SYNC2,
    U_CLASS,
    U_ID,
    U_LEN1,
    U_LEN2,
    U_PAYLOAD,
    U_CKA,
    U_CKB
};

// UBX fields are little-endian; shifting byte by byte makes these helpers independent of host byte
// order and alignment.
void put_u16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
int32_t get_i32(const uint8_t *p) {
    return static_cast<int32_t>(get_u32(p));
}

// Running form of ubx_checksum. ck_b adds the already updated ck_a, so the order matters, and both
// wrap at 256.
void ck_add(ubx_parser_t *p, uint8_t b) {
    p->ck_a = static_cast<uint8_t>(p->ck_a + b);
    p->ck_b = static_cast<uint8_t>(p->ck_b + p->ck_a);
}

// Lower-case digits give -1, which makes the caller drop the sentence.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Splits the sentence body (between '$' and '*') at commas in place.
int split(char *body, char **fields, int max) {
    int n = 0;
    fields[n++] = body;
    for (char *c = body; *c && n < max; c++) {
        if (*c == ',') {
            *c = 0;
            // Empty fields are kept, so positions stay fixed: "GPRMC,,A" gives three fields, the
            // second empty. Once max is reached, the last field keeps the rest, commas included.
            fields[n++] = c + 1;
        }
    }
    return n;
}

double num(const char *f) {
    return (f && *f) ? std::strtod(f, nullptr) : 0.0;
}

constexpr float KNOTS_TO_MS = 0.5144f;

}  // namespace

void ubx_checksum(const uint8_t *data, size_t len, uint8_t *ck_a, uint8_t *ck_b) {
    uint8_t a = 0, b = 0;
    for (size_t i = 0; i < len; i++) {
        a = static_cast<uint8_t>(a + data[i]);
        b = static_cast<uint8_t>(b + a);
    }
    *ck_a = a;
    *ck_b = b;
}

// out must have room for len + 8 bytes: six of header, the payload and two of checksum.
size_t ubx_build(uint8_t cls, uint8_t id, const uint8_t *payload, size_t len, uint8_t *out) {
    out[0] = UBX_SYNC1;
    out[1] = UBX_SYNC2;
    out[2] = cls;
    out[3] = id;
    put_u16(out + 4, static_cast<uint16_t>(len));
    if (len) std::memcpy(out + 6, payload, len);
    // The checksum covers class, id, length and payload but not the sync bytes, hence the start at
    // out + 2 and len + 4 bytes.
    ubx_checksum(out + 2, len + 4, &out[6 + len], &out[7 + len]);
    return len + 8;
}

size_t ubx_cfg_prt(uint32_t baud, uint8_t *out) {
    uint8_t p[20] = {};
    p[0] = 1;                    // UART 1
    put_u32(p + 4, 0x000008D0);  // 8 bits, no parity, 1 stop bit
    put_u32(p + 8, baud);
    put_u16(p + 12, 0x0001);  // UBX in
    put_u16(p + 14, 0x0001);  // UBX out
    return ubx_build(UBX_CLASS_CFG, UBX_ID_CFG_PRT, p, sizeof p, out);
}

size_t ubx_cfg_msg_pvt(uint8_t *out) {
    // The last byte is the rate: one message per navigation solution.
    const uint8_t p[3] = {UBX_CLASS_NAV, UBX_ID_NAV_PVT, 1};
    return ubx_build(UBX_CLASS_CFG, UBX_ID_CFG_MSG, p, sizeof p, out);
}

size_t ubx_cfg_nav5(uint8_t *out) {
    uint8_t p[36] = {};
    put_u16(p, 0x0005);  // apply the dynamic model and the fix mode
    p[2] = 7;            // airborne < 2 g
    p[3] = 2;            // 3-D only
    return ubx_build(UBX_CLASS_CFG, UBX_ID_CFG_NAV5, p, sizeof p, out);
}

size_t ubx_cfg_rate(uint8_t *out) {
    uint8_t p[6] = {};
    // 100 ms gives ten solutions per second.
    put_u16(p, 100);    // ms per measurement
    put_u16(p + 2, 1);  // one solution per measurement
    put_u16(p + 4, 1);  // GPS time
    return ubx_build(UBX_CLASS_CFG, UBX_ID_CFG_RATE, p, sizeof p, out);
}

void ubx_parser_reset(ubx_parser_t *p) {
    std::memset(p, 0, sizeof *p);
}

int ubx_parser_feed(ubx_parser_t *p, uint8_t b, ubx_frame_t *out) {
    switch (p->state) {
        case U_SYNC1:
            if (b == UBX_SYNC1) p->state = U_SYNC2;
            return 0;
        case U_SYNC2:
            // A repeated first sync byte may itself begin the real frame, so the parser keeps
            // waiting for the second one.
            p->state = b == UBX_SYNC2 ? U_CLASS : (b == UBX_SYNC1 ? U_SYNC2 : U_SYNC1);
            return 0;
        case U_CLASS:
            p->ck_a = p->ck_b = 0;
            ck_add(p, b);
            p->cls = b;
            p->state = U_ID;
            return 0;
        case U_ID:
            ck_add(p, b);
            p->id = b;
            p->state = U_LEN1;
            return 0;
        case U_LEN1:
            ck_add(p, b);
            p->len = b;
            p->state = U_LEN2;
            return 0;
        case U_LEN2:
            ck_add(p, b);
            // The low byte came first: 0x5C then 0x00 is 92. An empty payload must go straight to
            // the checksum, since U_PAYLOAD stores a byte before it looks at the length.
            p->len = static_cast<uint16_t>(p->len | (b << 8));
            p->got = 0;
            // A frame longer than the buffer is skipped at once.
            if (p->len > UBX_PAYLOAD_MAX)
                p->state = U_SYNC1;
            else
                p->state = p->len ? U_PAYLOAD : U_CKA;
            return 0;
        case U_PAYLOAD:
            ck_add(p, b);
            // Stays within the buffer because U_LEN2 turned away longer frames.
            p->payload[p->got++] = b;
            if (p->got >= p->len) p->state = U_CKA;
            return 0;
        case U_CKA:
            p->state = b == p->ck_a ? U_CKB : U_SYNC1;
            return 0;
        case U_CKB:
            p->state = U_SYNC1;
            if (b != p->ck_b) return 0;
            out->cls = p->cls;
            out->id = p->id;
            out->len = p->len;
            // Points into the parser, so the frame must be decoded before the bytes of the next
            // one are fed.
            out->payload = p->payload;
            return 1;
        default:
            p->state = U_SYNC1;
            return 0;
    }
}

int ubx_decode_nav_pvt(const uint8_t *pl, size_t len, gps_sample *s) {
    // Must come before the fixed-offset reads below, which rely on a full-length payload.
    if (len < UBX_NAV_PVT_LEN) return 0;
    s->fix = pl[20];
    s->fix3d = s->fix == 3 ? 1 : 0;
    s->num_sv = pl[23];
    // Sent in units of 1e-7 degrees: 473977420 is 47.397742. The scaling is done in double because
    // a float would lose the last digits.
    s->lon = get_i32(pl + 24) * 1e-7;
    s->lat = get_i32(pl + 28) * 1e-7;
    s->alt = static_cast<float>(get_i32(pl + 36) * 0.001);
    s->eph = static_cast<float>(get_u32(pl + 40) * 0.001);
    s->epv = static_cast<float>(get_u32(pl + 44) * 0.001);
    s->vn = static_cast<float>(get_i32(pl + 48) * 0.001);
    s->ve = static_cast<float>(get_i32(pl + 52) * 0.001);
    s->vd = static_cast<float>(get_i32(pl + 56) * 0.001);
    s->gspeed = static_cast<float>(get_i32(pl + 60) * 0.001);
    // From 1e-5 degrees to radians: 9000000 is 90 degrees, about 1.5708.
    s->cog = static_cast<float>(get_i32(pl + 64) * 0.017453292 * 1e-5);
    s->sacc = static_cast<float>(get_u32(pl + 68) * 0.001);
    s->head_acc = static_cast<float>(get_u32(pl + 72) * 0.017453292 * 1e-5);
    s->pdop = static_cast<float>((pl[76] | (pl[77] << 8)) * 0.01);
    s->configured = 1;
    return 1;
}

void nmea_parser_reset(nmea_parser_t *p) {
    std::memset(p, 0, sizeof *p);
}

double nmea_degrees(const char *f, char hemisphere) {
    if (!f || !*f) return 0.0;
    const double v = std::strtod(f, nullptr);
    // The field holds degrees * 100 + minutes: 4723.8645 splits into 47 and 23.8645, and 47 +
    // 23.8645 / 60 is about 47.397742.
    const double deg = std::floor(v / 100.0);
    const double out = deg + (v - deg * 100.0) / 60.0;
    return (hemisphere == 'S' || hemisphere == 'W') ? -out : out;
}

// Returns 1 only for a sentence that passed its checksum and updated the sample. A '$' restarts
// collection at any point, so a sentence cut short is simply dropped.
int nmea_parser_feed(nmea_parser_t *p, char c) {
    if (c == '$') {
        p->in_sentence = 1;
        p->len = 0;
        return 0;
    }
    if (!p->in_sentence) return 0;
    if (c != '\r' && c != '\n') {
        // Keeps one place free for the terminating zero written at the end of the line.
        if (p->len >= NMEA_LINE_MAX - 1) {
            p->in_sentence = 0;  // too long: not a sentence of ours
            return 0;
        }
        p->line[p->len++] = c;
        return 0;
    }
    // With a CR LF ending, the CR closes the sentence and the LF is then ignored.
    p->in_sentence = 0;
    p->line[p->len] = 0;
    char *star = std::strchr(p->line, '*');
    // Asks for at least six characters before the '*' and exactly two after it, so the type and
    // both checksum digits can be read.
    if (!star || star - p->line < 6 || std::strlen(star) != 3) return 0;
    const int hi = hex_digit(star[1]), lo = hex_digit(star[2]);
    if (hi < 0 || lo < 0) return 0;
    uint8_t x = 0;
    // The checksum is the XOR of the characters between '$' and '*'. It has to be computed before
    // split overwrites the commas.
    for (char *q = p->line; q < star; q++) x ^= static_cast<uint8_t>(*q);
    if (x != ((hi << 4) | lo)) return 0;
    *star = 0;
    char *f[24] = {};
    const int n = split(p->line, f, 24);
    // Skipping two letters makes GPRMC and GNRMC both match RMC.
    const char *type = f[0] + 2;  // after the talker
    gps_sample &s = p->s;
    if (std::strcmp(type, "RMC") == 0 && n >= 10) {
        // An RMC without status A also blocks GGA and GSA below until a valid one arrives.
        p->valid = f[2][0] == 'A';
        p->have_rmc = p->valid;
        if (!p->valid) return 0;
        s.lat = nmea_degrees(f[3], f[4][0]);
        s.lon = nmea_degrees(f[5], f[6][0]);
        s.gspeed = static_cast<float>(num(f[7])) * KNOTS_TO_MS;
        s.cog = static_cast<float>(num(f[8]) * 0.017453292);
        // The course runs clockwise from north, so 90 degrees puts the whole speed into ve.
        s.vn = s.gspeed * std::cos(s.cog);
        s.ve = s.gspeed * std::sin(s.cog);
        if (n >= 11) {
            s.mag_var = static_cast<float>(num(f[10]));
            // West variation is stored as negative.
            if (n >= 12 && f[11][0] == 'W') s.mag_var = -s.mag_var;
        }
        return 1;
    }
    if (!p->valid) return 0;
    if (std::strcmp(type, "GGA") == 0 && n >= 10) {
        s.num_sv = static_cast<uint8_t>(std::atoi(f[7]));
        s.hdop = static_cast<float>(num(f[8]));
        s.eph = s.hdop;
        s.alt = static_cast<float>(num(f[9]));
        p->have_gga = 1;
        return 1;
    }
    // Field 2 is the fix type and fields 3 to 14 are satellite slots, so the dilution values start
    // at 15.
    if (std::strcmp(type, "GSA") == 0 && n >= 18) {
        s.fix = static_cast<uint8_t>(std::atoi(f[2]));
        s.fix3d = s.fix == 3 ? 1 : 0;
        s.pdop = static_cast<float>(num(f[15]));
        s.hdop = static_cast<float>(num(f[16]));
        s.vdop = static_cast<float>(num(f[17]));
        // eph and epv carry dilution figures here, whereas the NAV-PVT path fills them with
        // metres.
        s.eph = s.hdop;
        s.epv = s.vdop;
        p->have_gsa = 1;
        return 1;
    }
    return 0;
}

int nmea_complete(const nmea_parser_t *p) {
    return p->valid && p->have_rmc && p->have_gga && p->have_gsa;
}

void nmea_take(nmea_parser_t *p, gps_sample *s) {
    *s = p->s;
    s->configured = 1;
    // Only the flags are cleared; valid and the values in p->s stay, and the next solution needs
    // all three sentences again.
    p->have_rmc = p->have_gga = p->have_gsa = 0;
}
