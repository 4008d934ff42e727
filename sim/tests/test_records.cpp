// Byte records of the simulated peripherals, checked against the readers'
// formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "records.h"

namespace sim {
namespace {

// Checks the peripherals' byte records by encoding known values and reading them back as the
// receiving program would. Barometer and motor records go through their decoders, while IMU, radio
// and flow bytes are unpacked by hand; le16() joins two bytes low first and casts to int16_t, so
// 0xFFFF reads as -1. Telemetry runs the other way: telemetry_frame() builds a frame and the
// parser must recover its values. Most tolerances allow for the rounding of a record's step size.
int16_t le16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}

TEST(Imu, LevelAtRestInChipAxes) {
    // Level and at rest, the body feels one g upwards, which is negative on a z axis that points
    // down. The chip's z is mirrored, so the record holds a positive count.
    const double a[3] = {0, 0, -9.80665}, g[3] = {0.1, -0.2, 0.3};
    uint8_t r[kImuRecord];
    imu_encode(a, g, 40.0, r);
    // Mounting rotation 6 maps the chip to the body as (-x, y, -z).
    EXPECT_EQ(le16(r + 0), 0);
    EXPECT_EQ(le16(r + 4), 4107);  // 9.80665 / 0.0023877679
    EXPECT_EQ(le16(r + 8), std::lround(-0.1 / kImuGyroLsb));
    EXPECT_EQ(le16(r + 10), std::lround(-0.2 / kImuGyroLsb));
    EXPECT_EQ(le16(r + 12), std::lround(-0.3 / kImuGyroLsb));
    // Temperature is stored as an offset from 25 degrees: 15 * 132.48 is 1987.2, and a whole count
    // of 1987 reads back as 39.998.
    EXPECT_NEAR(le16(r + 6) / 132.48 + 25, 40.0, 0.01);
    EXPECT_EQ(r[14], 3);
}

TEST(Imu, SaturatesInsteadOfWrapping) {
    // The x axis is mirrored as well, so -1000 comes out at the upper limit and +100 at the lower.
    // The acceleration would need about 418,800 counts, far beyond 16 bits.
    const double a[3] = {-1000, 0, 0}, g[3] = {100, 0, 0};
    uint8_t r[kImuRecord];
    imu_encode(a, g, 25, r);
    EXPECT_EQ(le16(r + 0), 32767);
    EXPECT_EQ(le16(r + 8), -32768);
}

TEST(Baro, CompensationOfTheRecordGivesBackPressureAndTemperature) {
    const struct {
        double alt, temp;
    } cases[] = {{0, 25}, {50, 30}, {50.1, 30}, {1500, 5}, {-100, 45}, {4000, -10}};
    for (const auto &c : cases) {
        const double pa = standard_pressure(c.alt);
        uint8_t r[kBaroRecord];
        dps280_encode(pa, c.temp, r);
        double hpa, t;
        dps280_decode(r, &hpa, &t);
        // The decoder gives hPa, hence the factor 100. Near the ground 0.3 Pa is about 2.5 cm of
        // height, which fits the 5 cm allowed for the altitude below.
        EXPECT_NEAR(hpa * 100, pa, 0.3) << c.alt;
        EXPECT_NEAR(t, c.temp, 0.01) << c.alt;
        EXPECT_NEAR(standard_altitude(hpa * 100), c.alt, 0.05) << c.alt;
    }
}

TEST(Baro, TenCentimetresAreVisible) {
    uint8_t a[kBaroRecord], b[kBaroRecord];
    dps280_encode(standard_pressure(50.0), 30, a);
    dps280_encode(standard_pressure(50.1), 30, b);
    double pa, pb, t;
    dps280_decode(a, &pa, &t);
    dps280_decode(b, &pb, &t);
    // Pressure falls with height, so the lower point's reading comes first to make the difference
    // positive.
    EXPECT_NEAR((pa - pb) * 100, 1.2, 0.3);  // about 12 Pa per metre
}

// The first four bytes hold the upper eight bits of each output and the fifth holds two low bits
// for each, in thousandths. 0x7D is 125, and 125 * 4 + 0 gives 500, or 0.5; 0x0C with 0xAA gives
// 12 * 4 + 2 = 50, or 0.05. The sixth byte is passed on as `aux`.
TEST(Motor, FramesOfTheDriver) {
    const struct {
        uint8_t f[6];
        double out;
        int aux;
    } cases[] = {
        {{0x7D, 0x7D, 0x7D, 0x7D, 0x00, 17}, 0.5, 17},
        {{0x0C, 0x0C, 0x0C, 0x0C, 0xAA, 0}, 0.05, 0},
        {{0xFA, 0xFA, 0xFA, 0xFA, 0x00, 249}, 1.0, 249},
        {{0, 0, 0, 0, 0, 0}, 0.0, 0},
    };
    for (const auto &c : cases) {
        MotorFrame m;
        ASSERT_TRUE(motor_frame_decode(c.f, &m));
        EXPECT_FALSE(m.is_code);
        for (double o : m.out) EXPECT_NEAR(o, c.out, 1e-9);
        EXPECT_EQ(m.aux, c.aux);
    }
    const double outs[4] = {0.123, 0.5, 0.05, 0.999};
    uint8_t f[6];
    motor_frame_encode(outs, 100, f);
    MotorFrame m;
    ASSERT_TRUE(motor_frame_decode(f, &m));
    // The step is 0.001, so the tolerance allows an encoder to be one step off.
    for (int k = 0; k < 4; k++) EXPECT_NEAR(m.out[k], outs[k], 0.0011);
}

TEST(Motor, CodeFrameIsNotAMotorCommand) {
    const uint8_t f[6] = {0xFF, 0xFF, 0xFF, 0xFF, 250, 0xFF};
    MotorFrame m;
    ASSERT_TRUE(motor_frame_decode(f, &m));
    EXPECT_TRUE(m.is_code);
    EXPECT_EQ(m.code, 250);
    // One leading 0xFF does not make a code frame. The decoder accepts these bytes and passes the
    // value on without clamping: 255 * 4 + 3 = 1023, or 1.023.
    const uint8_t bad[6] = {0xFF, 0, 0, 0, 0xFF, 0};  // 1023 + ... is out of range
    EXPECT_TRUE(motor_frame_decode(bad, &m));
    EXPECT_NEAR(m.out[0], 1.023, 1e-9);
}

// Sums the tag and the twelve payload bytes, leaving out the two header bytes and the checksum
// itself.
unsigned sum13(const uint8_t *f) {
    unsigned s = 0;
    for (int i = 2; i < 15; i++) s += f[i];
    return s & 0xFF;
}

TEST(Radio, SonarAndBatteryFrame) {
    uint8_t f[kRadioFrame];
    radio_sonar_battery(1.234, 2000, 8.0, f);
    EXPECT_EQ(f[0], 0xFD);
    EXPECT_EQ(f[1], 0xFD);
    EXPECT_EQ(f[2], 0xFB);
    EXPECT_EQ(f[15], sum13(f));
    const uint8_t *p = f + 3;
    EXPECT_EQ(p[0], 5);
    // The distance travels in whole centimetres, low byte first: 1.234 m becomes 123.
    EXPECT_EQ(p[1] | (p[2] << 8), 123);
    EXPECT_EQ(p[3] | (p[4] << 8), 2000);
    // Unlike the fields before it, the battery reading has its high byte first.
    EXPECT_NEAR((p[7] * 256 + p[8]) * kBattLsb, 8.0, kBattLsb);
}

TEST(Radio, RemoteSticksAsThePilotReadsThem) {
    const double sticks[4] = {0.5, 0.25, -1.0, 0.0};
    uint8_t f[kRadioFrame];
    radio_remote(42, sticks, 1, 0, f);
    EXPECT_EQ(f[2], 42);
    EXPECT_EQ(f[15], sum13(f));
    const uint8_t *p = f + 3;
    // Each channel is 16 bits, low byte first, with 500 as the centre. Stick 0.5 is sent as 750,
    // while the second channel is mirrored, so 0.25 is sent as 375.
    auto ch = [&](int k) { return p[2 + 2 * k] | (p[3 + 2 * k] << 8); };
    EXPECT_DOUBLE_EQ((ch(0) - 500) / 500.0, 0.5);
    EXPECT_DOUBLE_EQ(-(ch(1) - 500) / 500.0, 0.25);
    EXPECT_DOUBLE_EQ((ch(2) - 500) / 500.0, -1.0);
    EXPECT_DOUBLE_EQ((ch(3) - 500) / 500.0, 0.0);
    EXPECT_EQ(p[10], 1);
}

// Angles are stored in tenths of a degree, so 20.5 becomes 205 and -15.2 becomes -152. The
// checksum must be computed last, over the type and all twelve data bytes.
void telemetry_frame(int type, double roll, double pitch, double heading, uint8_t f[16]) {
    std::memset(f, 0, 16);
    f[0] = f[1] = 0xFC;
    f[2] = static_cast<uint8_t>(type);
    uint8_t *d = f + 3;
    d[0] = 1;
    const int16_t v[3] = {static_cast<int16_t>(std::lround(roll * 10)),
                          static_cast<int16_t>(std::lround(pitch * 10)),
                          static_cast<int16_t>(std::lround(heading * 10))};
    std::memcpy(d + 1, v, 6);
    d[7] = 80;
    d[8] = 3;
    unsigned s = f[2];
    for (int i = 0; i < 12; i++) s += d[i];
    f[15] = static_cast<uint8_t>(s);
}

TEST(Radio, TelemetryAcrossReadsAndAfterNoise) {
    uint8_t f[16];
    telemetry_frame(7, 20.5, -15.2, 123.4, f);
    TelemetryParser p;
    Telemetry t;
    // The lone 0xFC looks like the start of a header and must be dropped when 0x13 follows. The
    // frame then arrives as 5 and 11 bytes, so the parser has to keep its partial frame between
    // calls.
    const uint8_t noise[] = {0x00, 0xFC, 0x13};
    telemetry_feed(&p, &t, noise, sizeof(noise));
    telemetry_feed(&p, &t, f, 5);
    telemetry_feed(&p, &t, f + 5, 11);
    EXPECT_EQ(t.frames, 1);
    ASSERT_TRUE(t.have_attitude);
    EXPECT_NEAR(t.roll, 20.5, 1e-9);
    EXPECT_NEAR(t.pitch, -15.2, 1e-9);
    EXPECT_NEAR(t.heading, 123.4, 1e-9);
    EXPECT_EQ(t.mode, 3);
    // One flipped checksum bit must raise `bad` and leave the frame count alone.
    f[15] ^= 1;
    telemetry_feed(&p, &t, f, 16);
    EXPECT_EQ(t.bad, 1);
    EXPECT_EQ(t.frames, 1);
}

TEST(Flow, PilotsFormulaGivesBackTheVelocity) {
    // pilot: (x, y) -> (-y, x), times 0.0015 rad/s, minus the rates, times height.
    const struct {
        double vx, vy, h, wx, wy;
    } cases[] = {{0.5, -0.3, 1.0, 0, 0}, {0, 0, 1.5, 0.2, -0.1}, {-1.0, 0.4, 0.6, -0.3, 0.5}};
    for (const auto &c : cases) {
        FlowMessage m;
        flow_encode(c.vx, c.vy, c.h, c.wx, c.wy, 85, &m);
        float x, y;
        std::memcpy(&x, m.body + 4, 4);
        std::memcpy(&y, m.body + 8, 4);
        // In the first case 0.5 m/s at 1 m is 0.5 rad/s, so y has to be about -333. In the second
        // the vehicle only turns: y is about 67 although the velocity is zero, and subtracting the
        // rate brings it back to zero.
        const double vsx = 0.0015 * -y, vsy = 0.0015 * x;
        EXPECT_NEAR((vsx - c.wy) * c.h, c.vx, 1e-4);
        EXPECT_NEAR((vsy + c.wx) * c.h, c.vy, 1e-4);
        EXPECT_EQ(m.body[12], 85);
        EXPECT_EQ(m.body[0] | (m.body[1] << 8), 1);
        EXPECT_EQ(m.type, 1);
    }
}

}  // namespace
}  // namespace sim
