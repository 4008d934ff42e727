// Peripheral records; see records.h.
#include "records.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace sim {

namespace {

// Translates between physical quantities and the byte records of the simulated IMU, barometer,
// motor driver, radio link and flow sensor. The encoders work backwards from what a reader will
// compute, undoing its axis flips, scaling and calibration so that it recovers the simulated
// value. Multi-byte fields are low byte first except the raw barometer readings and the radio
// battery count. The functions keep no state of their own; telemetry_feed alone continues from
// earlier calls, through the parser its caller holds.
void put_u16(uint8_t *p, unsigned v) {
    p[0] = static_cast<uint8_t>(v & 0xFF);
    p[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}

// Keeps the low 16 bits in two's complement, so -2 is stored as FE FF. Larger values would wrap,
// which is why callers pass them through count16 first.
void put_i16(uint8_t *p, int v) {
    put_u16(p, static_cast<unsigned>(static_cast<uint16_t>(static_cast<int16_t>(v))));
}

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}

int16_t get_i16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

uint32_t get_u32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Saturates instead of wrapping: 40000 becomes 32767, so an overloaded sensor reads full scale
// rather than flipping sign.
int count16(double v) {
    const double r = std::round(v);
    return static_cast<int>(std::clamp(r, -32768.0, 32767.0));
}

// Fixed calibration coefficients of the simulated DPS280 (typical values of
// the part) and its scale factors for 16x pressure and 1x temperature
// oversampling.
constexpr int kC0 = 204;
constexpr int kC1 = -261;
constexpr int32_t kC00 = 80469;
constexpr int32_t kC10 = -54769;
constexpr int kC01 = -2135;
constexpr int kC11 = 1356;
constexpr int kC20 = -10380;
constexpr int kC21 = 150;
constexpr int kC30 = -1225;
constexpr uint32_t kScaleP = 253952;
constexpr uint32_t kScaleT = 524288;

// Pressure in pascals from scaled raw pressure and temperature, in nested form. dps280_decode
// evaluates the same polynomial from the record's coefficients, so the two must stay in step.
double compensate_pa(double psc, double tsc) {
    return kC00 + psc * (kC10 + psc * (kC20 + psc * kC30)) + tsc * kC01 +
           tsc * psc * (kC11 + psc * kC21);
}

void put_s24_be(uint8_t *p, long v) {
    v = std::clamp(v, -8388608L, 8388607L);
    const uint32_t u = static_cast<uint32_t>(v) & 0xFFFFFFu;
    p[0] = static_cast<uint8_t>(u >> 16);
    p[1] = static_cast<uint8_t>((u >> 8) & 0xFF);
    p[2] = static_cast<uint8_t>(u & 0xFF);
}

// Values above 8388607 have the sign bit set, and subtracting 2^24 restores the negative number:
// FF FF FF gives -1.
long get_s24_be(const uint8_t *p) {
    long v = (static_cast<long>(p[0]) << 16) | (static_cast<long>(p[1]) << 8) | p[2];
    if (v > 8388607) v -= 16777216;
    return v;
}

}  // namespace

// ---- IMU ------------------------------------------------------------------

void imu_encode(const double a[3], const double g[3], double temp_c, uint8_t out[kImuRecord]) {
    std::memset(out, 0, kImuRecord);
    // The chip's x and z axes point opposite to the body's. A level vehicle at rest has about -9.8
    // on body z, so the chip reads positive. Accelerometer and gyro need the same flips.
    const double chip_a[3] = {-a[0], a[1], -a[2]};
    const double chip_g[3] = {-g[0], g[1], -g[2]};
    for (int k = 0; k < 3; k++) {
        put_i16(out + 2 * k, count16(chip_a[k] / kImuAccelLsb));
        put_i16(out + 8 + 2 * k, count16(chip_g[k] / kImuGyroLsb));
    }
    // Zero counts mean 25 degrees, so 35 degrees is stored as 1325.
    put_i16(out + 6, count16((temp_c - 25.0) * 132.48));
    out[14] = kImuChipType;
}

// ---- Barometer ------------------------------------------------------------

double standard_pressure(double alt_m) {
    // Exact inverse of standard_altitude, with 0 m giving 101325 Pa. The base reaches zero near
    // 44330 m, and above that pow has no real result.
    return 101325.0 * std::pow(1.0 - 2.25577e-5 * alt_m, 5.25588);
}

double standard_altitude(double p) {
    return (1.0 - std::pow(p / 101325.0, 1.0 / 5.25588)) / 2.25577e-5;
}

void dps280_encode(double pressure_pa, double temp_c, uint8_t out[kBaroRecord]) {
    std::memset(out, 0, kBaroRecord);
    // Temperature: T = c0 / 2 + c1 * Tsc.
    const long raw_t = std::lround((temp_c - kC0 * 0.5) / kC1 * kScaleT);
    // Uses the rounded count, not the exact temperature, so pressure is solved against the same
    // value the reader will derive. At 25 degrees the count is 154675 and tsc about 0.295.
    const double tsc = static_cast<double>(raw_t) / kScaleT;
    // Pressure: solve the compensation polynomial for Psc by Newton's method.
    double psc = (pressure_pa - kC00 - tsc * kC01) / (kC10 + tsc * kC11);
    // The starting guess leaves out the squared and cubic terms; for 101325 Pa at 25 degrees it is
    // about -0.395. Each pass then divides the pressure error by the local slope.
    for (int i = 0; i < 8; i++) {
        const double f = compensate_pa(psc, tsc) - pressure_pa;
        const double df =
            kC10 + 2 * psc * kC20 + 3 * psc * psc * kC30 + tsc * (kC11 + 2 * psc * kC21);
        // Written as a negation so that a NaN slope stops the loop as well as a zero one.
        if (!(std::fabs(df) > 0)) break;
        psc -= f / df;
    }
    const long raw_p = std::lround(psc * kScaleP);
    put_s24_be(out + 0, raw_p);
    put_s24_be(out + 3, raw_t);
    // Scale factors and coefficients travel inside the record, so the decoder depends on none of
    // the constants above.
    put_u32(out + 8, kScaleT);
    put_u32(out + 12, kScaleP);
    put_i16(out + 16, kC0);
    put_i16(out + 18, kC1);
    put_u32(out + 20, static_cast<uint32_t>(kC00));
    put_u32(out + 24, static_cast<uint32_t>(kC10));
    put_i16(out + 28, kC01);
    put_i16(out + 30, kC11);
    put_i16(out + 32, kC20);
    put_i16(out + 34, kC21);
    put_i16(out + 36, kC30);
}

// Returns hectopascals although the encoder takes pascals: 100000 Pa in comes back as about 1000.
// Both scale factors in the record must be non-zero, as they are divisors.
void dps280_decode(const uint8_t r[kBaroRecord], double *pressure_hpa, double *temp_c) {
    const double psc = static_cast<double>(get_s24_be(r)) / get_u32(r + 12);
    const double tsc = static_cast<double>(get_s24_be(r + 3)) / get_u32(r + 8);
    const double c00 = static_cast<int32_t>(get_u32(r + 20)),
                 c10 = static_cast<int32_t>(get_u32(r + 24));
    const double c01 = get_i16(r + 28), c11 = get_i16(r + 30), c20 = get_i16(r + 32),
                 c21 = get_i16(r + 34), c30 = get_i16(r + 36);
    *pressure_hpa =
        (c00 + psc * (c10 + psc * (c20 + psc * c30)) + tsc * c01 + tsc * psc * (c11 + psc * c21)) *
        0.01;
    *temp_c = get_i16(r + 16) * 0.5 + get_i16(r + 18) * tsc;
}

// ---- Motor driver -----------------------------------------------------------

bool motor_frame_decode(const uint8_t f[kMotorFrame], MotorFrame *out) {
    *out = MotorFrame{};
    // Tested before the levels because the same bytes would also decode as outputs. Encoded
    // outputs up to 1.0 give a high byte of at most 250, so they cannot be mistaken for a code.
    if (f[0] == 0xFF && f[1] == 0xFF && f[2] == 0xFF && f[3] == 0xFF && f[5] == 0xFF) {
        out->is_code = true;
        out->code = f[4];
        return true;
    }
    for (int k = 0; k < 4; k++) {
        // Each level has 10 bits: the upper eight in its own byte, the lower two in byte 4 at bit
        // 2k. For motor 1, a byte of 125 with bits 2-3 both set gives 503, or 0.503.
        const unsigned n = (static_cast<unsigned>(f[k]) << 2) | ((f[4] >> (2 * k)) & 3u);
        if (n > 1023) return false;
        out->out[k] = n / 1000.0;
    }
    out->aux = f[5];
    return true;
}

void motor_frame_encode(const double out[4], int aux, uint8_t f[kMotorFrame]) {
    // Cleared first because the loop ORs each motor's two low bits into it.
    f[4] = 0;
    for (int k = 0; k < 4; k++) {
        // Truncates to thousandths. Outputs must lie within 0..1.023, since nothing here limits
        // them and the level has only 10 bits.
        const unsigned n = static_cast<unsigned>(out[k] * 1000);
        f[k] = static_cast<uint8_t>(n >> 2);
        f[4] = static_cast<uint8_t>(f[4] | ((n & 3u) << (2 * k)));
    }
    f[5] = static_cast<uint8_t>(aux);
}

// ---- Radio co-processor -----------------------------------------------------

void radio_frame(uint8_t tag, const uint8_t payload[12], uint8_t out[kRadioFrame]) {
    out[0] = 0xFD;
    out[1] = 0xFD;
    out[2] = tag;
    // The checksum covers tag and payload but not the two sync bytes, modulo 256: tag 1 with a
    // payload of 1 and eleven zeros gives 2.
    unsigned sum = tag;
    for (int i = 0; i < 12; i++) {
        out[3 + i] = payload[i];
        sum += payload[i];
    }
    out[15] = static_cast<uint8_t>(sum & 0xFF);
}

unsigned radio_batt_count(double batt_volts) {
    return static_cast<unsigned>(std::clamp(std::round(batt_volts / kBattLsb), 0.0, 65535.0));
}

void radio_sonar_battery(double range_m, int quality, double batt_volts, uint8_t out[kRadioFrame]) {
    uint8_t p[12] = {};
    p[0] = 5;
    // Whole centimetres, so 1.234 m is sent as 123.
    const double count = std::clamp(std::round(range_m * 100.0), 0.0, 65535.0);
    put_u16(p + 1, static_cast<unsigned>(count));
    put_u16(p + 3, static_cast<unsigned>(std::clamp(quality, 0, 65535)));
    const unsigned raw = radio_batt_count(batt_volts);
    p[7] = static_cast<uint8_t>(raw >> 8);  // high byte first
    p[8] = static_cast<uint8_t>(raw & 0xFF);
    radio_frame(kRadioTagOwn, p, out);
}

void radio_remote(int seq, const double sticks[4], int key, int subcode, uint8_t out[kRadioFrame]) {
    uint8_t p[12] = {};
    p[0] = 1;
    for (int k = 0; k < 4; k++) {
        // A NaN or infinite stick is sent as centred, because clamping alone would let NaN through
        // to the integer conversion.
        double s = std::isfinite(sticks[k]) ? std::clamp(sticks[k], -1.0, 1.0) : 0.0;
        if (k == 1) s = -s;  // the pitch channel is reversed on the remote
        // Maps -1, 0 and 1 to 0, 500 and 1000. On the reversed channel a stick at 0.5 therefore
        // goes out as 250.
        put_u16(p + 2 + 2 * k, static_cast<unsigned>(std::lround(500 + 500 * s)));
    }
    p[10] = static_cast<uint8_t>(key);
    p[11] = static_cast<uint8_t>(subcode);
    radio_frame(static_cast<uint8_t>(seq % 100), p, out);
}

// Accepts data cut at any point, since a partial frame waits in the parser for the next call.
void telemetry_feed(TelemetryParser *p, Telemetry *t, const uint8_t *data, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = data[i];
        // Two FC bytes in a row start a frame, and any other byte in between restarts the search.
        // A third FC is taken as the tag.
        if (p->have < 2) {
            if (b == 0xFC) {
                p->buf[p->have++] = b;
            } else {
                p->have = 0;
            }
            continue;
        }
        p->buf[p->have++] = b;
        if (p->have < kRadioFrame) continue;
        // Reset before the checksum test so that good and bad frames alike return to the sync
        // search. The bytes of a bad frame are dropped, not searched again for a start.
        p->have = 0;
        const uint8_t *d = p->buf + 3;
        unsigned sum = p->buf[2];
        for (int k = 0; k < 12; k++) sum += d[k];
        if ((sum & 0xFF) != p->buf[15]) {
            t->bad++;
            continue;
        }
        t->frames++;
        // Other message types count as good frames but leave the attitude fields as they were.
        // Angles arrive in tenths of a degree: 123 means 12.3.
        if (d[0] == 1) {
            t->have_attitude = true;
            t->roll = get_i16(d + 1) / 10.0;
            t->pitch = get_i16(d + 3) / 10.0;
            t->heading = get_i16(d + 5) / 10.0;
            t->battery_level = d[7];
            t->mode = d[8];
        }
    }
}

// ---- Optical flow -----------------------------------------------------------

void flow_encode(double vx_body, double vy_body, double height, double rate_x, double rate_y,
                 int quality_pct, FlowMessage *msg) {
    std::memset(msg, 0, sizeof(*msg));
    msg->type = 1;
    // The floor avoids dividing by zero on the ground and bounds the flow: at 1 m/s it cannot
    // exceed 20 rad/s before rotation is added.
    const double h = std::max(height, 0.05);
    // What pilot reads back after its rotation (x, y) -> (-y, x): angular
    // flow of the ground, with the vehicle's own rotation still in it.
    const double fx = (vx_body / h + rate_y) / kFlowLsb;
    const double fy = (vy_body / h - rate_x) / kFlowLsb;
    // Applies the inverse rotation: sending (fy, -fx) makes the reader's (-y, x) come out as (fx,
    // fy).
    const float sender_x = static_cast<float>(fy);
    const float sender_y = static_cast<float>(-fx);
    put_u16(msg->body + 0, 1);  // version
    std::memcpy(msg->body + 4, &sender_x, 4);
    std::memcpy(msg->body + 8, &sender_y, 4);
    msg->body[12] = static_cast<uint8_t>(std::clamp(quality_pct, 0, 100));
}

}  // namespace sim
