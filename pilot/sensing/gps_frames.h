// GPS receiver messages. Pure code.
//
// UBX: 0xB5 0x62, class, id, 16-bit little-endian length, payload, and the
// two-byte Fletcher checksum over class to payload. The parser takes one
// byte at a time; a length beyond its payload buffer or a bad checksum
// drops the frame and it hunts for the next sync pair. NAV-PVT (1/7)
// decodes into the solution record; ACK-ACK / ACK-NAK (5/1, 5/0) answer
// the configuration messages built here.
//
// NMEA: `$...*hh` sentences with the XOR of the characters between `$`
// and `*`; RMC, GGA and GSA of any talker fill the record.
#pragma once

#include <cstddef>
#include <cstdint>

// The solution record, copied whole (88 bytes).
struct gps_sample {
    double lat, lon;   // degrees, south and west negative
    float alt;         // height above mean sea level, m
    float eph, epv;    // horizontal / vertical accuracy, m (NMEA: the dilutions)
    float gspeed;      // ground speed, m/s
    float vn, ve, vd;  // m/s
    float cog;         // course over ground, rad
    float sacc;        // speed accuracy, m/s
    float head_acc;    // heading accuracy, rad
    float age;         // s since the previous solution (kept by the GPS module)
    float pdop, hdop, vdop;
    float mag_var;  // magnetic variation, degrees (NMEA)
    uint8_t fix;    // fix type
    uint8_t fix3d;  // fix type 3
    uint8_t num_sv;
    uint8_t configured;  // the receiver answered the configuration / sends NAV-PVT
    uint8_t fresh;       // set by the driver that delivered it
    uint8_t reserved[7];
};
static_assert(sizeof(gps_sample) == 88, "the GPS record is 88 bytes");

// ---- UBX ----
constexpr uint8_t UBX_SYNC1 = 0xB5, UBX_SYNC2 = 0x62;
constexpr uint8_t UBX_CLASS_NAV = 0x01, UBX_ID_NAV_PVT = 0x07;
constexpr uint8_t UBX_CLASS_ACK = 0x05, UBX_ID_ACK_ACK = 0x01, UBX_ID_ACK_NAK = 0x00;
constexpr uint8_t UBX_CLASS_CFG = 0x06;
constexpr uint8_t UBX_ID_CFG_PRT = 0x00, UBX_ID_CFG_MSG = 0x01, UBX_ID_CFG_RATE = 0x08,
                  UBX_ID_CFG_NAV5 = 0x24;
constexpr size_t UBX_NAV_PVT_LEN = 92;
constexpr size_t UBX_PAYLOAD_MAX = 100;
constexpr size_t UBX_FRAME_MAX = UBX_PAYLOAD_MAX + 8;

// Fletcher-8 pair over `len` bytes.
void ubx_checksum(const uint8_t *data, size_t len, uint8_t *ck_a, uint8_t *ck_b);
// A whole frame into `out` (at least len + 8 bytes); returns its length.
size_t ubx_build(uint8_t cls, uint8_t id, const uint8_t *payload, size_t len, uint8_t *out);

// Configuration messages: port 1 at `baud`, 8N1, UBX in and out; NAV-PVT
// every solution; dynamic model 7 with fix mode 2; 100 ms, one solution
// per measurement. Each returns the frame length.
size_t ubx_cfg_prt(uint32_t baud, uint8_t *out);
size_t ubx_cfg_msg_pvt(uint8_t *out);
size_t ubx_cfg_nav5(uint8_t *out);
size_t ubx_cfg_rate(uint8_t *out);

struct ubx_parser_t {
    uint8_t state;
    uint8_t cls, id;
    uint16_t len, got;
    uint8_t ck_a, ck_b;
    uint8_t payload[UBX_PAYLOAD_MAX];
};

struct ubx_frame_t {
    uint8_t cls, id;
    uint16_t len;
    const uint8_t *payload;
};

void ubx_parser_reset(ubx_parser_t *p);
// 1 when `byte` completed a frame with a good checksum (valid until the
// next call).
int ubx_parser_feed(ubx_parser_t *p, uint8_t byte, ubx_frame_t *out);
// Decodes a NAV-PVT payload (92 bytes); 0 for a shorter one.
int ubx_decode_nav_pvt(const uint8_t *payload, size_t len, gps_sample *s);

// ---- NMEA ----
constexpr size_t NMEA_LINE_MAX = 96;

struct nmea_parser_t {
    char line[NMEA_LINE_MAX];
    size_t len;
    uint8_t in_sentence;
    uint8_t have_rmc, have_gga, have_gsa;
    uint8_t valid;  // the last RMC had status A
    gps_sample s;
};

void nmea_parser_reset(nmea_parser_t *p);
// Feeds one character; returns 1 when it completed a sentence with a good
// checksum that changed the record.
int nmea_parser_feed(nmea_parser_t *p, char c);
// 1 when a valid RMC, a GGA and a GSA were read since the last take.
int nmea_complete(const nmea_parser_t *p);
void nmea_take(nmea_parser_t *p, gps_sample *s);
// "ddmm.mmmm" (or "dddmm.mmmm") to degrees, negative for 'S' or 'W'.
double nmea_degrees(const char *field, char hemisphere);
