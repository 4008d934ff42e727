// Bytes of the radio co-processor link on serial port 2, as pure code: the
// 16-byte frames both ways, the frame parser, the range filters of the
// co-processor's laser and sonar readings, and the telemetry replies with
// every value saturated into its field.
//
// From the co-processor:  FD FD tag payload[12] sum   sum = tag + payload
// To the co-processor:    FC FC type data[12] sum     sum = type + data
//
// Tag 0xFB marks the co-processor's own messages (range, status, flow,
// battery); a tag below 100 is the remote's sequence number of a relayed
// message (sticks and keys, commands). Payload byte 0 is the message id.
//
//     radio_parser_t p;
//     radio_parser_reset(&p, RADIO_PARSE_OWN);
//     for (int i = 0; i < n; i++)
//         if (radio_parser_feed(&p, bytes[i])) use(p.tag, p.payload);
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t RADIO_FRAME_SIZE = 16;
constexpr size_t RADIO_PAYLOAD_SIZE = 12;
constexpr uint8_t RADIO_RX_SYNC = 0xFD;
constexpr uint8_t RADIO_TX_SYNC = 0xFC;
constexpr uint8_t RADIO_TAG_OWN = 0xFB;
constexpr uint8_t RADIO_TAG_REMOTE_LIMIT = 100;  // tags below are remote sequences

enum RadioMsgId : uint8_t {
    RADIO_MSG_STICKS = 1,
    RADIO_MSG_COMMAND = 2,
    RADIO_MSG_LASER = 3,
    RADIO_MSG_STATUS = 4,
    RADIO_MSG_SONAR = 5,
    RADIO_MSG_FLOW = 6,
};

// Which tags a parser hands out: only the co-processor's own (the link
// driver), or the co-processor's and the remote's (the remote protocol).
enum RadioParseMode : uint8_t {
    RADIO_PARSE_OWN = 0,
    RADIO_PARSE_ALL = 1,
};

enum RadioParseState : uint8_t {
    RADIO_WAIT_SYNC1 = 0,
    RADIO_WAIT_SYNC2 = 1,
    RADIO_WAIT_TAG = 2,
    RADIO_COLLECT = 3,
    RADIO_WAIT_SUM = 4,
};

struct radio_parser_t {
    RadioParseMode mode;
    RadioParseState state;
    uint8_t tag;
    uint8_t index;
    uint8_t sum;
    uint8_t payload[RADIO_PAYLOAD_SIZE];
    uint32_t bad_sums;  // frames dropped for their checksum
};

void radio_parser_reset(radio_parser_t *p, RadioParseMode mode);
// Takes one byte; 1 when it completed a frame with a good checksum whose
// tag the mode accepts (tag and payload are then in the record). A third
// sync byte before the tag keeps waiting for the tag.
int radio_parser_feed(radio_parser_t *p, uint8_t byte);

// Builds FC FC type data[12] sum.
void radio_build_frame(uint8_t type, const uint8_t data[RADIO_PAYLOAD_SIZE],
                       uint8_t out[RADIO_FRAME_SIZE]);
// Builds FD FD tag payload[12] sum (the co-processor's direction; tests and
// the simulator).
void radio_build_rx_frame(uint8_t tag, const uint8_t payload[RADIO_PAYLOAD_SIZE],
                          uint8_t out[RADIO_FRAME_SIZE]);

// ---- range filters -----------------------------------------------------------

constexpr float RADIO_LASER_SCALE = 1.7e-4f;  // metres per count
constexpr float RADIO_LASER_HOLE_LO = 1.58f;  // readings in [lo, hi] are discarded
constexpr float RADIO_LASER_HOLE_HI = 1.78f;
constexpr float RADIO_LASER_GATE = 0.2f;
constexpr int RADIO_LASER_OVERRIDE = 10;  // differing outliers that force a reading
constexpr float RADIO_SONAR_MIN = 0.03f;
constexpr float RADIO_SONAR_MAX = 9.0f;

struct radio_range_t {
    float filtered;  // metres, shared by laser and sonar
    int fresh;       // a new filtered range since the last read
    // laser
    float laser_last;  // last accepted reading
    int outliers;
    float first_outlier;
    // sonar
    int sonar_restart;  // the next good sample starts the filter over
    int quality;        // last sonar quality
};

void radio_range_reset(radio_range_t *r);
// Laser reading in counts (big-endian at payload bytes 1..4); 1 when a
// reading was taken into the filter.
int radio_range_laser(radio_range_t *r, uint32_t count);
// Sonar range count (centimetres) and quality; 1 when taken.
int radio_range_sonar(radio_range_t *r, uint16_t count, uint16_t quality);

// ---- telemetry replies -------------------------------------------------------

// Saturating conversions into the reply's fields: beyond the field gives
// its limit, NaN gives 0.
int16_t radio_sat16(float v);
int8_t radio_sat8(float v);
uint8_t radio_satu8(float v);

struct radio_attitude_reply_t {
    float roll, pitch, heading;  // degrees
    float battery;               // battery level value (one byte)
    uint8_t mode;
    uint8_t axis_type;
};

struct radio_motion_reply_t {
    float vel[3];    // m/s, each constrained to +-1.2 first
    float local[2];  // m
    float height;    // m above ground
};

// Kind 1: 1, roll, pitch, heading x10 (int16), battery, mode, 2, axis type, 3.
void radio_reply_attitude(const radio_attitude_reply_t *v, uint8_t data[RADIO_PAYLOAD_SIZE]);
// Kind 9: 9, velocity x100 (int8 x3), local x, y and height x100 (int16 x3).
void radio_reply_motion(const radio_motion_reply_t *v, uint8_t data[RADIO_PAYLOAD_SIZE]);
// Kind 10: 10 and the IMU module's 11 report bytes.
void radio_reply_imu(const uint8_t report[11], uint8_t data[RADIO_PAYLOAD_SIZE]);
