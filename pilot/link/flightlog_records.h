// Flight-log records: the table of record types, the format records that
// describe them, the version record, data-record packing and the per-type
// rate limiter.
//
// Every record begins AB CD <type>. The file starts with one 112-byte
// format record (type 0x80) per table row, in row order, then the 71-byte
// version record, then data records: header, float32 T (seconds since the
// log began), then the fields in format order, little-endian and packed.
// Field characters: f float32, B uint8, b int8, h int16, H uint16, i int32,
// M uint8 flight mode, Z 64-byte text.
//
// Pure code: no I/O and no state beyond what the caller passes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint8_t LOG_HEAD1 = 0xAB, LOG_HEAD2 = 0xCD;
constexpr uint8_t LOG_FORMAT_TYPE = 0x80;
constexpr int LOG_FORMAT_LENGTH = 112;
constexpr int LOG_TYPE_COUNT = 47;
constexpr int LOG_MAX_RECORD = 72;
constexpr int LOG_MAX_FIELDS = 17;
constexpr int LOG_HEADER_BYTES = LOG_TYPE_COUNT * LOG_FORMAT_LENGTH + 71;  // 5335

enum LogType : uint8_t {
    LOG_ALT = 1,
    LOG_ATT = 2,
    LOG_RCI = 3,
    LOG_RCO = 4,
    LOG_IMU = 5,
    LOG_MAG = 6,
    LOG_PIDRR = 7,
    LOG_PIDRP = 8,
    LOG_PIDRY = 9,
    LOG_PIDPX = 10,
    LOG_PIDPY = 11,
    LOG_PIDPZ = 12,
    LOG_PIDVX = 13,
    LOG_PIDVY = 14,
    LOG_PIDVZ = 15,
    LOG_PIDIT = 16,
    LOG_BARO = 17,
    LOG_SYS = 18,
    LOG_POS = 19,
    LOG_VEL = 20,
    LOG_NAV1 = 21,
    LOG_NAV2 = 22,
    LOG_NAV3 = 23,
    LOG_NAV4 = 24,
    LOG_NAV5 = 25,
    LOG_GPS = 26,
    LOG_BAT = 27,
    LOG_FLOW = 28,
    LOG_MSG = 29,
    LOG_SENS = 30,
    LOG_FLIP = 31,
    LOG_CPOSHOLD = 32,
    LOG_CMISS = 33,
    LOG_CMISS_C = 34,
    LOG_CMISS_P = 35,
    LOG_MISSION = 36,
    LOG_RF = 37,
    LOG_CIR = 38,
    LOG_UWB = 39,
    LOG_LOC = 40,
    LOG_APRIL = 41,
    LOG_AHRS = 42,
    LOG_RCMF = 43,
    LOG_CTL = 44,
    LOG_TL = 45,
    LOG_COLOR = 46,
    LOG_VER = 130,
};

// When a type's records are produced.
enum LogGate : uint8_t {
    LOG_GATE_NEVER = 0,   // described only (rate 0, or never produced)
    LOG_GATE_ARMED,       // while armed
    LOG_GATE_ALWAYS,      // SYS
    LOG_GATE_MODE6,       // armed and in mode 6
    LOG_GATE_MODE6_SUB1,  // and the first mission sub-state flag 0
    LOG_GATE_MODE6_SUB2,  // and the second mission sub-state flag 0
    LOG_GATE_OTHER,       // VER (once) and MSG (per console line)
};

struct log_type_info_t {
    uint8_t type;
    const char *name;
    uint8_t length;      // whole record, header included
    const char *fields;  // field characters after T
    const char *labels;  // comma-separated, after "T,"
    float rate;          // Hz
    LogGate gate;
};

// The table, in the row order of the file's header.
extern const log_type_info_t k_log_types[LOG_TYPE_COUNT];
const log_type_info_t *log_type_find(uint8_t type);

// Bytes of one field character (0 for an unknown one).
int log_field_size(char c);

// The format record of `info` (112 bytes).
void log_format_record(const log_type_info_t &info, uint8_t out[LOG_FORMAT_LENGTH]);
// The version record "0.1.0" at time t (71 bytes).
void log_version_record(float t, uint8_t out[71]);
// The MSG record: level (1 INFO, 0 ERR) and the line, cut to 63 characters.
void log_message_record(float t, uint8_t level, const char *text, uint8_t out[72]);

// Packs a data record of `info` at time t from `values` (one per field
// character, in order; integer fields are truncated and saturated, NaN
// gives 0). Returns the record length, 0 for a type with a text field.
int log_pack(const log_type_info_t &info, float t, const float *values, uint8_t *out);

// Rate limiter: 1 when a record of rate `rate` is due after `dt` more
// seconds. The excess over a period is kept when it is at most half a
// period, else dropped, so a stall gives one record, not a burst.
struct log_limiter_t {
    float acc;
};
int log_limiter_due(log_limiter_t *l, float rate, float dt);
