/*
 * Converts between link bytes and values without touching any device; all state is in the records
 * the caller passes. One part is a byte-wise frame parser with matching builders, one filters
 * laser and sonar readings into a shared range, and one packs telemetry into reply payloads.
 * Parser and range records must be reset before first use.
 */
#include "input/radio_codec.h"

#include <cmath>
#include <cstring>

void radio_parser_reset(radio_parser_t *p, RadioParseMode mode) {
    std::memset(p, 0, sizeof *p);
    p->mode = mode;
    p->state = RADIO_WAIT_SYNC1;
}

namespace {

// The co-processor's own tag passes in both modes; the remote's sequence numbers 0 to 99 pass only
// in RADIO_PARSE_ALL.
bool tag_accepted(RadioParseMode mode, uint8_t tag) {
    if (tag == RADIO_TAG_OWN) return true;
    return mode == RADIO_PARSE_ALL && tag < RADIO_TAG_REMOTE_LIMIT;
}

}  // namespace

int radio_parser_feed(radio_parser_t *p, uint8_t b) {
    switch (p->state) {
        case RADIO_WAIT_SYNC1:
            if (b == RADIO_RX_SYNC) p->state = RADIO_WAIT_SYNC2;
            return 0;
        case RADIO_WAIT_SYNC2:
            p->state = b == RADIO_RX_SYNC ? RADIO_WAIT_TAG : RADIO_WAIT_SYNC1;
            return 0;
        case RADIO_WAIT_TAG:
            if (b == RADIO_RX_SYNC) return 0;  // a longer sync run: the tag is still to come
            if (!tag_accepted(p->mode, b)) {
                p->state = RADIO_WAIT_SYNC1;
                return 0;
            }
            p->tag = b;
            // The sync bytes are not summed; the sum starts with the tag and wraps modulo 256.
            p->sum = b;
            p->index = 0;
            p->state = RADIO_COLLECT;
            return 0;
        case RADIO_COLLECT:
            p->payload[p->index++] = b;
            p->sum = static_cast<uint8_t>(p->sum + b);
            if (p->index >= RADIO_PAYLOAD_SIZE) p->state = RADIO_WAIT_SUM;
            return 0;
        case RADIO_WAIT_SUM:
            // Set before the check, so good and bad frames alike end in the search for sync. The
            // payload stays intact until the next accepted tag's bytes overwrite it, so the caller
            // must use it before feeding more.
            p->state = RADIO_WAIT_SYNC1;
            if (b != p->sum) {
                p->bad_sums++;
                return 0;
            }
            return 1;
    }
    p->state = RADIO_WAIT_SYNC1;
    return 0;
}

namespace {

void build(uint8_t sync, uint8_t type, const uint8_t data[RADIO_PAYLOAD_SIZE],
           uint8_t out[RADIO_FRAME_SIZE]) {
    out[0] = sync;
    out[1] = sync;
    out[2] = type;
    uint8_t sum = type;
    for (size_t i = 0; i < RADIO_PAYLOAD_SIZE; i++) {
        out[3 + i] = data[i];
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    out[RADIO_FRAME_SIZE - 1] = sum;
}

}  // namespace

void radio_build_frame(uint8_t type, const uint8_t data[RADIO_PAYLOAD_SIZE],
                       uint8_t out[RADIO_FRAME_SIZE]) {
    build(RADIO_TX_SYNC, type, data, out);
}

void radio_build_rx_frame(uint8_t tag, const uint8_t payload[RADIO_PAYLOAD_SIZE],
                          uint8_t out[RADIO_FRAME_SIZE]) {
    build(RADIO_RX_SYNC, tag, payload, out);
}

// ---- range filters -----------------------------------------------------------

void radio_range_reset(radio_range_t *r) {
    std::memset(r, 0, sizeof *r);
    r->sonar_restart = 1;
}

int radio_range_laser(radio_range_t *r, uint32_t count) {
    // The hole spans about 9295 to 10470 counts. A reading inside it, such as 10000 counts (1.7
    // m), leaves the filter and the outlier count as they were.
    const float v = static_cast<float>(count) * RADIO_LASER_SCALE;
    if (v >= RADIO_LASER_HOLE_LO && v <= RADIO_LASER_HOLE_HI) return 0;
    // The gate compares with the last accepted raw reading, not the smoothed value, so filter lag
    // does not cause rejections. With filtered at 1.00, an accepted 1.10 moves it to 1.025.
    if (std::fabs(v - r->laser_last) <= RADIO_LASER_GATE) {
        r->laser_last = v;
        r->filtered = 0.25f * v + 0.75f * r->filtered;
        r->fresh = 1;
        r->outliers = 0;
        return 1;
    }
    // Repeats are compared only with the first outlier of the run. After a reset laser_last is 0,
    // so a first reading above 0.2 m also starts here.
    if (r->outliers == 0) {
        r->first_outlier = v;
    } else if (v == r->first_outlier) {
        return 0;  // the same reading again is no evidence of a new surface
    }
    r->outliers++;
    if (r->outliers < RADIO_LASER_OVERRIDE) return 0;
    // The tenth counted outlier replaces the range outright, unblended, so the filter jumps to the
    // new distance instead of creeping there.
    r->laser_last = v;
    r->filtered = v;
    r->fresh = 1;
    r->outliers = 0;
    return 1;
}

int radio_range_sonar(radio_range_t *r, uint16_t count, uint16_t quality) {
    r->quality = quality;
    // Accepts qualities 101 to 65500 and 3 to 900 cm. A rejected sample keeps the old range but
    // makes the next good one start afresh.
    if (quality < 101 || quality > 65500 || count < 3 || count > 900) {
        r->sonar_restart = 1;
        return 0;
    }
    const float v = static_cast<float>(count) / 100.0f;
    // With filtered at 1.5 m, a count of 200 gives 0.2 x 2.0 + 0.8 x 1.5 = 1.6 m. After a restart
    // it gives 2.0 m. The old value may come from the laser.
    float f = r->sonar_restart ? v : 0.2f * v + 0.8f * r->filtered;
    // NaN fails both comparisons below and would slip past the limits, so it becomes the midpoint,
    // 4.515 m.
    if (std::isnan(f)) f = 0.5f * (RADIO_SONAR_MIN + RADIO_SONAR_MAX);
    if (f < RADIO_SONAR_MIN) f = RADIO_SONAR_MIN;
    if (f > RADIO_SONAR_MAX) f = RADIO_SONAR_MAX;
    r->filtered = f;
    r->sonar_restart = 0;
    r->fresh = 1;
    return 1;
}

// ---- telemetry replies -------------------------------------------------------

namespace {

float sat(float v, float lo, float hi) {
    // Tested first because NaN fails both comparisons, and converting NaN or an out-of-range float
    // to an integer is undefined.
    if (std::isnan(v)) return 0.0f;
    if (v <= lo) return lo;
    if (v >= hi) return hi;
    return v;
}

void put16(uint8_t *at, int16_t v) {
    const uint16_t u = static_cast<uint16_t>(v);
    at[0] = static_cast<uint8_t>(u & 0xFF);
    at[1] = static_cast<uint8_t>(u >> 8);
}

}  // namespace

int16_t radio_sat16(float v) {
    return static_cast<int16_t>(sat(v, -32768.0f, 32767.0f));
}

int8_t radio_sat8(float v) {
    return static_cast<int8_t>(sat(v, -128.0f, 127.0f));
}

uint8_t radio_satu8(float v) {
    return static_cast<uint8_t>(sat(v, 0.0f, 255.0f));
}

void radio_reply_attitude(const radio_attitude_reply_t *v, uint8_t d[RADIO_PAYLOAD_SIZE]) {
    std::memset(d, 0, RADIO_PAYLOAD_SIZE);
    d[0] = 1;
    // Angles are sent in tenths of a degree, low byte first, with the fraction cut off: 12.34
    // becomes 123, bytes 7B 00.
    put16(d + 1, radio_sat16(v->roll * 10.0f));
    put16(d + 3, radio_sat16(v->pitch * 10.0f));
    put16(d + 5, radio_sat16(v->heading * 10.0f));
    d[7] = radio_satu8(v->battery);
    d[8] = v->mode;
    d[9] = 2;
    d[10] = v->axis_type;
    d[11] = 3;
}

void radio_reply_motion(const radio_motion_reply_t *v, uint8_t d[RADIO_PAYLOAD_SIZE]) {
    std::memset(d, 0, RADIO_PAYLOAD_SIZE);
    d[0] = 9;
    // Limiting to 1.2 m/s keeps the scaled value within an int8: -1.5 becomes -1.2, then -120,
    // sent as 0x88.
    for (int i = 0; i < 3; i++)
        d[1 + i] = static_cast<uint8_t>(radio_sat8(sat(v->vel[i], -1.2f, 1.2f) * 100.0f));
    put16(d + 4, radio_sat16(v->local[0] * 100.0f));
    put16(d + 6, radio_sat16(v->local[1] * 100.0f));
    put16(d + 8, radio_sat16(v->height * 100.0f));
}

void radio_reply_imu(const uint8_t report[11], uint8_t d[RADIO_PAYLOAD_SIZE]) {
    // No clearing needed: the kind and the 11 report bytes fill all 12.
    d[0] = 10;
    std::memcpy(d + 1, report, 11);
}
