// Device records decoded from byte fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "sensing/hal_records.h"
#include "sensing/hal_stm8s.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Low byte first, in two's complement: -4107 is 0xEFF5 and is stored as F5 EF. The caller must
// have sized the buffer, as the index is not checked.
void put16(Bytes &b, size_t at, int v) {
    b[at] = static_cast<uint8_t>(v & 0xFF);
    b[at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
}
// The 64-bit argument takes both negative values and unsigned 32-bit words; the low 32 bits are
// stored, low byte first.
void put32(Bytes &b, size_t at, int64_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
}
// High byte first, cut to 24 bits: -50790 becomes 0xFF399A and is stored as FF 39 9A.
void put24be(Bytes &b, size_t at, int v) {
    const uint32_t u = static_cast<uint32_t>(v) & 0xFFFFFFu;
    b[at] = static_cast<uint8_t>(u >> 16);
    b[at + 1] = static_cast<uint8_t>(u >> 8);
    b[at + 2] = static_cast<uint8_t>(u);
}

Bytes imu_record(int ax, int ay, int az, int t, int gx, int gy, int gz, int type) {
    Bytes b(16, 0);
    put16(b, 0, ax);
    put16(b, 2, ay);
    put16(b, 4, az);
    put16(b, 6, t);
    put16(b, 8, gx);
    put16(b, 10, gy);
    put16(b, 12, gz);
    b[14] = static_cast<uint8_t>(type);
    b[15] = 0xEE;
    return b;
}

TEST(ImuRecord, EachChipType) {
    struct {
        int type, raw_t;
        float temp, cxy, cz;
    } cases[] = {
        {3, 1325, 35.001510f, 100, 60},  // 1325 / 132.48 + 25
        {1, 340, 37.53f, 50, 30},
        {2, -3400, 26.53f, 50, 30},
    };
    for (const auto &c : cases) {
        imu_sample_t s = {};
        // -32768 and 32767 are the ends of a signed 16-bit count, so a wrong sign or a narrower
        // type shows up on the z axes.
        Bytes r = imu_record(4107, -4107, -32768, c.raw_t, 939, -939, 32767, c.type);
        ASSERT_EQ(imu_decode(r.data(), r.size(), &s), 1);
        EXPECT_NEAR(s.acc.x, 9.8065f, 1e-3f);  // 4107 counts = 1 g
        EXPECT_NEAR(s.acc.y, -9.8065f, 1e-3f);
        EXPECT_NEAR(s.acc.z, -78.2423f, 1e-3f);
        EXPECT_NEAR(s.gyro.x, 1.000209f, 1e-5f);  // 939 counts = 1 rad/s
        EXPECT_NEAR(s.gyro.y, -1.000209f, 1e-5f);
        EXPECT_NEAR(s.gyro.z, 34.902914f, 1e-4f);
        EXPECT_NEAR(s.temp, c.temp, 1e-4f) << c.type;
        EXPECT_EQ(s.cutoff_xy, c.cxy);
        EXPECT_EQ(s.cutoff_z, c.cz);
    }
}

TEST(ImuRecord, UnknownTypeKeepsTemperatureAndCutoffs) {
    imu_sample_t s = {};
    s.temp = 41.0f;
    s.cutoff_xy = 100;
    s.cutoff_z = 60;
    Bytes r = imu_record(1, 2, 3, 9999, 4, 5, 6, 7);
    // An unknown type is still a valid sample: acceleration is decoded, while the raw temperature
    // 9999 is ignored and the earlier values stay.
    ASSERT_EQ(imu_decode(r.data(), r.size(), &s), 1);
    EXPECT_EQ(s.temp, 41.0f);
    EXPECT_EQ(s.cutoff_xy, 100);
    EXPECT_EQ(s.cutoff_z, 60);
    EXPECT_EQ(s.acc.z, 3 * IMU_ACC_SCALE);
}

TEST(ImuRecord, ShortRecordIsNoSample) {
    imu_sample_t s = {};
    Bytes r = imu_record(1, 2, 3, 4, 5, 6, 7, 3);
    EXPECT_EQ(imu_decode(r.data(), 15, &s), 0);
    EXPECT_EQ(s.acc.x, 0.0f);
}

// Coefficients and raw values of one fixture; expected values computed
// outside the code: 1099.9153283783548 hPa and 25.0 deg C.
struct BaroFixture {
    int c0 = 150, c1 = -100, c01 = -2936, c11 = 1375, c20 = -10436, c21 = 190, c30 = -1345;
    int64_t c00 = 100000, c10 = -60000;
    // The scaled readings are raw_p / kp = -0.2 (nearly) and raw_t / kt = 0.5. Temperature is then
    // 150 * 0.5 - 100 * 0.5 = 25. Pressure is 100000 + 11593 - 1468 - 134, about 109992 Pa or
    // 1099.9 hPa.
    int64_t kp = 253952, kt = 253952;
    int raw_p = -50790, raw_t = 126976;

    // Raw readings come first as 24-bit values, then the scale factors with temperature before
    // pressure, then the coefficients. Bytes 6, 7, 38 and 39 stay zero.
    Bytes dps280() const {
        Bytes b(40, 0);
        put24be(b, 0, raw_p);
        put24be(b, 3, raw_t);
        put32(b, 8, kt);
        put32(b, 12, kp);
        put16(b, 16, c0);
        put16(b, 18, c1);
        put32(b, 20, c00);
        put32(b, 24, c10);
        put16(b, 28, c01);
        put16(b, 30, c11);
        put16(b, 32, c20);
        put16(b, 34, c21);
        put16(b, 36, c30);
        return b;
    }
    // The same values in another order: coefficients first, then the scale factors with pressure
    // before temperature, then the raw readings as 32-bit words. Bytes 22 and 23 stay zero.
    Bytes spl06() const {
        Bytes b(40, 0);
        put16(b, 0, c0);
        put16(b, 2, c1);
        put32(b, 4, c00);
        put32(b, 8, c10);
        put16(b, 12, c01);
        put16(b, 14, c11);
        put16(b, 16, c20);
        put16(b, 18, c21);
        put16(b, 20, c30);
        put32(b, 24, kp);
        put32(b, 28, kt);
        put32(b, 32, raw_p);
        put32(b, 36, raw_t);
        return b;
    }
};

TEST(BaroRecord, BothLayoutsGiveTheKnownPressureAndTemperature) {
    BaroFixture fx;
    float p = 0, t = 0;
    Bytes d = fx.dps280();
    ASSERT_EQ(dps280_decode(d.data(), d.size(), &p, &t), 1);
    EXPECT_NEAR(p, 1099.9153f, 1e-3f);
    EXPECT_NEAR(t, 25.0f, 1e-5f);
    Bytes s = fx.spl06();
    ASSERT_EQ(spl06_decode(s.data(), s.size(), &p, &t), 1);
    EXPECT_NEAR(p, 1099.9153f, 2e-2f);  // float arithmetic
    EXPECT_NEAR(t, 25.0f, 1e-4f);
}

TEST(BaroRecord, Dps280RawValuesAre24BitTwosComplementMsbFirst) {
    BaroFixture fx;
    fx.c00 = fx.c01 = 0;
    // With the other pressure terms at zero, the result is 100 * raw Pa, which is raw in hPa, so
    // the decoded integer can be read straight from the output.
    fx.c10 = 100;  // pressure = raw_p / kp
    fx.c11 = fx.c20 = fx.c21 = fx.c30 = 0;
    fx.kp = 1;
    for (int raw : {8388607, -8388608, -1, 1, 0x123456}) {
        fx.raw_p = raw;
        Bytes d = fx.dps280();
        float p = 0, t = 0;
        // A negative reading shows up as a rejection. If FF FF FF were taken as unsigned it would
        // be 16777215 and pass as a pressure.
        if (raw <= 0) {
            EXPECT_EQ(dps280_decode(d.data(), d.size(), &p, &t), 0) << raw;  // not a pressure
        } else {
            ASSERT_EQ(dps280_decode(d.data(), d.size(), &p, &t), 1) << raw;
            // 0x123456 also checks the byte order, since reading it backwards would give 0x563412.
            // Each of these integers fits a float exactly.
            EXPECT_FLOAT_EQ(p, static_cast<float>(raw)) << raw;
        }
    }
}

TEST(BaroRecord, BadRecordsAreNoSample) {
    BaroFixture fx;
    float p = -1, t = -1;
    struct {
        const char *what;
        BaroFixture f;
        size_t len;
    } cases[] = {
        {"short", fx, 39},
        {"zero pressure scale",
         [&] {
             BaroFixture f = fx;
             f.kp = 0;
             return f;
         }(),
         40},
        {"zero temperature scale",
         [&] {
             BaroFixture f = fx;
             f.kt = 0;
             return f;
         }(),
         40},
        {"negative pressure",
         [&] {
             BaroFixture f = fx;
             // Lowers the usual result by 300000 Pa to about -190008 Pa, with valid scale factors,
             // so only the sign of the pressure is at fault.
             f.c00 = -200000;
             return f;
         }(),
         40},
    };
    for (const auto &c : cases) {
        // The buffers hold 40 bytes in each case; the short record is made by the length argument
        // alone.
        Bytes d = c.f.dps280();
        Bytes s = c.f.spl06();
        EXPECT_EQ(dps280_decode(d.data(), c.len, &p, &t), 0) << c.what;
        EXPECT_EQ(spl06_decode(s.data(), c.len, &p, &t), 0) << c.what;
    }
    BaroFixture neg = fx;
    neg.kp = -5;  // spl06 scale factors are signed words
    Bytes s = neg.spl06();
    EXPECT_EQ(spl06_decode(s.data(), s.size(), &p, &t), 0);
    // p and t have not been reset since the top of the test, so these two checks show that none of
    // the rejected records wrote to the outputs.
    EXPECT_EQ(p, -1.0f);
    EXPECT_EQ(t, -1.0f);
}

TEST(BaroRecord, AltitudeAboveTheReference) {
    EXPECT_NEAR(baro_altitude(1000.0f, 1013.25f), 110.901f, 0.01f);
    EXPECT_EQ(baro_altitude(1013.25f, 1013.25f), 0.0f);
}

Bytes flow_body(uint16_t version, float x, float y, uint8_t quality) {
    // The nonzero fill stays in bytes 2, 3, 13 to 15 and 24 to 27, so a field read from the wrong
    // place does not happen to look like zero.
    Bytes b(28, 0xAB);
    b[0] = static_cast<uint8_t>(version);
    b[1] = static_cast<uint8_t>(version >> 8);
    std::memcpy(&b[4], &x, 4);
    std::memcpy(&b[8], &y, 4);
    b[12] = quality;
    put32(b, 16, 0x11223344);
    put32(b, 20, 0x55667788);
    return b;
}

TEST(FlowMessage, Layout) {
    Bytes b = flow_body(0x0203, 0.25f, -1.5f, 87);
    flow_msg_t m = {};
    ASSERT_EQ(flow_decode(b.data(), b.size(), &m), 1);
    EXPECT_EQ(m.version, 0x0203);
    EXPECT_EQ(m.vel[0], 0.25f);
    EXPECT_EQ(m.vel[1], -1.5f);
    // Quality is sent as a percentage and decoded to a fraction, 87 to 0.87.
    EXPECT_FLOAT_EQ(m.quality, 0.87f);
    EXPECT_EQ(m.word[0], 0x11223344u);
    EXPECT_EQ(m.word[1], 0x55667788u);
}

TEST(FlowMessage, NonFiniteOrShortIsNoSample) {
    flow_msg_t m = {};
    // NaN sits in the first velocity and infinity in the second, so both components have to be
    // checked.
    Bytes nan = flow_body(1, std::nanf(""), 0, 50);
    Bytes inf = flow_body(1, 0, INFINITY, 50);
    Bytes ok = flow_body(1, 0, 0, 50);
    EXPECT_EQ(flow_decode(nan.data(), nan.size(), &m), 0);
    EXPECT_EQ(flow_decode(inf.data(), inf.size(), &m), 0);
    EXPECT_EQ(flow_decode(ok.data(), 27, &m), 0);
}

// Head, payload, then the payload sum modulo 256; the head is not part of the sum. A nonzero
// check_delta spoils only the last byte.
Bytes intdev_frame(const Bytes &payload, int check_delta = 0) {
    Bytes f = {INTDEV_HEAD};
    uint8_t sum = 0;
    for (uint8_t v : payload) {
        f.push_back(v);
        sum = static_cast<uint8_t>(sum + v);
    }
    f.push_back(static_cast<uint8_t>(sum + check_delta));
    return f;
}

Bytes payload_with_range(int mm, int status) {
    Bytes p(20);
    // Index 13 yields 0xCD, the head value, so a parser that restarted on every head byte would
    // lose the frame.
    for (int i = 0; i < 17; i++) p[i] = static_cast<uint8_t>(0xC0 + i);  // 0xCD among them
    p[17] = static_cast<uint8_t>(mm & 0xFF);
    p[18] = static_cast<uint8_t>(mm >> 8);
    p[19] = static_cast<uint8_t>(status);
    return p;
}

// Feeds the half-open range [from, to) and returns the number of completed frames. Progress inside
// a frame stays in the parser, so one frame may be spread over several calls.
int feed(intdev_parser_t *p, const Bytes &b, size_t from = 0, size_t to = SIZE_MAX) {
    int frames = 0;
    for (size_t i = from; i < b.size() && i < to; i++) frames += intdev_parser_feed(p, b[i]);
    return frames;
}

TEST(IntdevParser, GoodBadAndSplitFrames) {
    intdev_parser_t p;
    intdev_parser_reset(&p);
    const Bytes good = intdev_frame(payload_with_range(1234, 0));
    const Bytes bad = intdev_frame(payload_with_range(999, 0), 1);

    EXPECT_EQ(feed(&p, Bytes{0x00, 0x55}), 0);  // noise before the head
    EXPECT_EQ(feed(&p, good), 1);
    EXPECT_EQ(p.payload[17] | (p.payload[18] << 8), 1234);

    EXPECT_EQ(feed(&p, bad), 0);   // dropped...
    EXPECT_EQ(feed(&p, good), 1);  // ...and the next good frame is accepted

    // Split across three "cycles".
    const Bytes other = intdev_frame(payload_with_range(77, 3));
    // The frame has 22 bytes. The first part is the head and four payload bytes, the second ends
    // just before the checksum, so the frame may only complete on the last byte.
    EXPECT_EQ(feed(&p, other, 0, 5), 0);
    EXPECT_EQ(feed(&p, other, 5, 21), 0);
    EXPECT_EQ(feed(&p, other, 21), 1);
    EXPECT_EQ(p.payload[17], 77);
    EXPECT_EQ(p.payload[19], 3);
}

TEST(IntdevFrame, BuildAndLimit) {
    uint8_t frame[INTDEV_TX_FRAME];
    const uint8_t data[11] = {1, 2, 3, 250, 5, 6, 7, 8, 9, 10, 11};
    ASSERT_EQ(intdev_build_frame(data, 3, frame), 1);
    // The payload is zero-filled to ten bytes, so the frame length is the same for short data and
    // the padding does not change the sum.
    const uint8_t expect3[12] = {0xCD, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 6};
    EXPECT_EQ(std::memcmp(frame, expect3, 12), 0);
    ASSERT_EQ(intdev_build_frame(data, 10, frame), 1);
    EXPECT_EQ(frame[10], 10);
    // The sum is 301, which wraps to 45 in one byte.
    EXPECT_EQ(frame[11], static_cast<uint8_t>(1 + 2 + 3 + 250 + 5 + 6 + 7 + 8 + 9 + 10));
    std::memset(frame, 0x5A, sizeof frame);
    EXPECT_EQ(intdev_build_frame(data, 11, frame), 0);
    EXPECT_EQ(frame[0], 0x5A);  // nothing built
    // With length 0 a null pointer is accepted and gives a frame whose payload and sum are zero.
    EXPECT_EQ(intdev_build_frame(nullptr, 0, frame), 1);
    EXPECT_EQ(frame[11], 0);
}

TEST(MotorFrame, OutputsAndAuxByte) {
    uint8_t f[STM8S_FRAME_SIZE];
    const float half[4] = {0.5f, 0.5f, 0.5f, 0.5f};
    stm8s_build_frame(half, 4, 17, f);
    const uint8_t e1[6] = {0x7D, 0x7D, 0x7D, 0x7D, 0x00, 17};
    EXPECT_EQ(std::memcmp(f, e1, 6), 0);
    const float idle[4] = {0.05f, 0.05f, 0.05f, 0.05f};
    stm8s_build_frame(idle, 4, 0, f);
    // Each output is scaled to 1000 and split: 0.05 gives 50, which is 12 * 4 + 2. The quotient
    // 0x0C goes into the motor's own byte and the four remainders share byte 4, two bits each,
    // making 0xAA. The last byte is the aux value.
    const uint8_t e2[6] = {0x0C, 0x0C, 0x0C, 0x0C, 0xAA, 0};
    EXPECT_EQ(std::memcmp(f, e2, 6), 0);
    const float odd[4] = {1.0f, 0.001f, -3.0f, std::nanf("")};
    stm8s_build_frame(odd, 4, 249, f);
    // The remainder 1 of the second motor lands in bits 2 and 3, hence 0x04. A negative or NaN
    // output is sent as 0, which stops that motor.
    const uint8_t e3[6] = {250, 0, 0, 0, 0x04, 249};  // 1000, 1, off, off
    EXPECT_EQ(std::memcmp(f, e3, 6), 0);
}

TEST(MotorFrame, AuxDutyScaling) {
    struct {
        float in;
        uint8_t out;
    } cases[] = {{0, 0}, {1, 249}, {0.5f, 124}, {2, 249}, {-1, 0}, {std::nanf(""), 124}};
    for (const auto &c : cases) {
        stm8s_set_aux(c.in);
        EXPECT_EQ(stm8s_aux(), c.out) << c.in;
    }
}

}  // namespace
