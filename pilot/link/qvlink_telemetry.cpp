/*
 * Turns one telemetry snapshot into the payload bytes of a group 1 message. The encoder looks up
 * the expected length, lets a moving write cursor run through the layout for that id, then
 * compares the bytes written with the expected length. Because that check comes last, the output
 * buffer must already have room for the whole layout. Scaled values pass through saturating
 * conversions, so an out-of-range reading sticks at the limit instead of wrapping.
 */
#include "link/qvlink_telemetry.h"

#include <cmath>
#include <cstring>

namespace {

// Payload length by message id; change it together with encode_body, or that message encodes as 0.
// Id 0 is eleven floats and nine single bytes: 44 + 9 = 53.
const int k_lengths[QVLINK_STREAM_COUNT] = {53, 19, 25, 6, 2, 16, 32, 10, 20, 8, 21};

// Truncated toward zero and clamped to [lo, hi]; NaN gives 0.
double sat(float v, double lo, double hi) {
    // NaN fails both comparisons below and would reach the integer cast, which is undefined for
    // it. Infinities need no such test, since the clamps catch them.
    if (std::isnan(v)) return 0.0;
    double d = std::trunc(static_cast<double>(v));
    if (d < lo) return lo;
    if (d > hi) return hi;
    return d;
}

// Little-endian writer over a payload buffer.
struct Put {
    // Next byte to write; each writer advances it, so its distance from the buffer start is the
    // length so far. There is no bounds check.
    uint8_t *p;
    void u8(uint8_t v) { *p++ = v; }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v));
        u8(static_cast<uint8_t>(v >> 8));
    }
    void i16(int16_t v) { u16(static_cast<uint16_t>(v)); }
    void u32(uint32_t v) {
        // Low half first, on any host: 0x01020304 is written as 04 03 02 01.
        u16(static_cast<uint16_t>(v));
        u16(static_cast<uint16_t>(v >> 16));
    }
    void f32(float v) {
        uint32_t bits;
        // Copying the bits keeps the float's exact representation; a cast would convert the value
        // to an integer.
        memcpy(&bits, &v, 4);
        u32(bits);
    }
    void f64(double v) {
        uint64_t bits;
        memcpy(&bits, &v, 8);
        u32(static_cast<uint32_t>(bits));
        u32(static_cast<uint32_t>(bits >> 32));
    }
    void zeros(int n) {
        memset(p, 0, static_cast<size_t>(n));
        p += n;
    }
};

void encode_attitude(const qvlink_telemetry_t &t, Put &w) {
    w.f32(t.roll);
    w.f32(t.pitch);
    w.f32(t.yaw);
    for (float v : t.vel) w.f32(v);
    for (float v : t.pos) w.f32(v);
    w.f32(t.height);
    w.u8(0);
    w.u8(t.mode);
    w.u8(qvlink_sat_u8(t.batt_percent));
    // Sent in tenths: 12.5 becomes 125, and anything above 25.5 stays at 255.
    w.u8(qvlink_sat_u8(t.batt_voltage * 10.0f));
    w.u8(0);
    w.u8(t.headfree);
    w.u8(t.armed);
    w.f32(t.loc_x);
    w.f32(t.loc_y);
    w.u8(t.axis_type);
    w.u8(2);
}

// Messages 1/8 and 1/10 share their first 16 bytes.
void encode_position_head(const qvlink_telemetry_t &t, Put &w) {
    // Sent in hundredths: 1.25 becomes 125, and values beyond about 327.67 either way stick at the
    // 16-bit limits.
    w.i16(qvlink_sat_i16(t.loc_x * 100.0f));
    w.i16(qvlink_sat_i16(t.loc_y * 100.0f));
    w.i16(qvlink_sat_i16(t.link_height * 100.0f));
    w.u8(qvlink_sat_u8(t.batt_voltage * 10.0f));
    w.u8(t.mission_running);
    w.u16(t.mission_checksum);
    // Tenths in 16 bits, so the field stops rising at 6553.5.
    w.u16(qvlink_sat_u16(t.mission_time * 10.0f));
    w.u32(t.device_id);
}

void encode_body(int id, const qvlink_telemetry_t &t, Put &w) {
    switch (id) {
        case 0:
            encode_attitude(t, w);
            break;
        case 1:
            w.f64(t.lat);
            w.f64(t.lon);
            w.u8(qvlink_sat_u8(t.eph));
            w.u8(t.satellites);
            w.u8(t.fix);
            break;
        case 2:
            w.zeros(12);
            w.f32(t.flow_vel[0]);
            w.f32(t.flow_vel[1]);
            w.f32(0.0f);
            w.u8(qvlink_sat_u8(t.flow_quality));
            break;
        case 3:
            w.u8(t.imu_status);
            // The same status fills both of the first two bytes, keeping the later ones at their
            // offsets.
            w.u8(t.imu_status);
            w.u8(t.mag_status);
            w.u8(t.baro_status);
            w.u8(t.gps_never);
            w.u8(t.flow_lost);
            break;
        case 4:
            w.u8(qvlink_sat_u8(t.acc_calib_percent));
            w.u8(qvlink_sat_u8(t.mag_calib_percent));
            break;
        case 5:
            memcpy(w.p, t.vision, sizeof t.vision);
            // memcpy does not move the cursor, so it is advanced by hand; otherwise the length
            // check would fail.
            w.p += sizeof t.vision;
            break;
        case 6:
            w.zeros(32);
            break;
        case 7:
            w.u8(t.mission_running);
            w.f32(t.mission_time);
            w.u16(t.mission_items);
            w.u16(t.task_index);
            w.u8(t.task_type);
            break;
        case 8:
            encode_position_head(t, w);
            w.u32(qvlink_sat_u32(t.mission_clock * 100.0f));
            break;
        case 9:
            w.u8(1);
            w.u8(21);
            w.u16(1);
            w.u16(0);
            w.u16(0);
            break;
        case 10:
            encode_position_head(t, w);
            w.u8(t.uwb2_status);
            w.u32(qvlink_sat_u32(t.mission_clock * 100.0f));
            break;
        default:
            break;
    }
}

}  // namespace

int qvlink_telemetry_length(int id) {
    return id >= 0 && id < QVLINK_STREAM_COUNT ? k_lengths[id] : 0;
}

int qvlink_telemetry_encode(int id, const qvlink_telemetry_t &t, uint8_t *out) {
    int len = qvlink_telemetry_length(id);
    // An unknown id returns before the output buffer is touched.
    if (len == 0) return 0;
    Put w{out};
    encode_body(id, t, w);
    // On a mismatch the result is 0 although bytes have already been written to the buffer.
    return static_cast<int>(w.p - out) == len ? len : 0;
}

// Fractions are dropped, not rounded: 99.9 gives 99, and -3 gives 0.
uint8_t qvlink_sat_u8(float v) {
    return static_cast<uint8_t>(sat(v, 0, 255));
}
int8_t qvlink_sat_i8(float v) {
    return static_cast<int8_t>(sat(v, -128, 127));
}
int16_t qvlink_sat_i16(float v) {
    return static_cast<int16_t>(sat(v, -32768, 32767));
}
uint16_t qvlink_sat_u16(float v) {
    return static_cast<uint16_t>(sat(v, 0, 65535));
}
// The upper limit is exact only as a double; as a float it would round up to 4294967296, which
// does not fit the result type.
uint32_t qvlink_sat_u32(float v) {
    return static_cast<uint32_t>(sat(v, 0, 4294967295.0));
}
