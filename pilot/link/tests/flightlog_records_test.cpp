// The flight-log record code: the table against the field sizes, the
// format and version records byte for byte, packing, and the limiter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>

#include "link/flightlog_records.h"

namespace {

// Each record starts with two sync bytes, the type and a 4-byte time, hence the 7. The number of
// labels must equal the number of field letters, or a reader would pair names with the wrong
// values.
TEST(FlightlogRecords, EveryLengthIsHeaderTimeAndFields) {
    std::set<int> types;
    for (const log_type_info_t &t : k_log_types) {
        SCOPED_TRACE(t.name);
        int size = 7;
        int fields = 0;
        for (const char *c = t.fields; *c; c++, fields++) {
            ASSERT_GT(log_field_size(*c), 0);
            size += log_field_size(*c);
        }
        EXPECT_EQ(size, t.length);
        int labels = 1;
        for (const char *c = t.labels; *c; c++) labels += *c == ',';
        EXPECT_EQ(labels, fields);
        EXPECT_LE(strlen(t.name), 8u);
        // The format record puts "T" before the fields and "T," before the labels, so the 1 and 2
        // added here leave room for those and for a terminator.
        EXPECT_LT(strlen(t.fields) + 1, 24u);
        EXPECT_LT(strlen(t.labels) + 2, 72u);
        EXPECT_TRUE(types.insert(t.type).second);
    }
    EXPECT_EQ(types.size(), 47u);
    // A format record is 40 bytes up to the labels plus 72 for them, 112 in all; 47 x 112 + 71 for
    // the version record gives 5335.
    EXPECT_EQ(LOG_HEADER_BYTES, 5335);
}

TEST(FlightlogRecords, FormatAndVersionBytes) {
    uint8_t f[LOG_FORMAT_LENGTH];
    log_format_record(k_log_types[0], f);
    // After the sync bytes come the format record's own type, the described type 0x82 (the 130
    // checked in v[2] below) and that type's length, 71.
    const uint8_t head[8] = {0xAB, 0xCD, 0x80, 0x82, 71, 0, 0, 0};
    EXPECT_EQ(memcmp(f, head, 8), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f + 8), 8), std::string("VER\0\0\0\0\0", 8));
    EXPECT_STREQ(reinterpret_cast<char *>(f + 16), "TZ");
    EXPECT_STREQ(reinterpret_cast<char *>(f + 40), "T,Version");
    for (int i = 40 + 9; i < LOG_FORMAT_LENGTH; i++) EXPECT_EQ(f[i], 0) << i;
    // An eight-character name fills its field with no terminator.
    log_format_record(*log_type_find(LOG_CPOSHOLD), f);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(f + 8), 8), "CPOSHOLD");
    EXPECT_EQ(f[16], 'T');

    uint8_t v[71];
    log_version_record(1.5f, v);
    EXPECT_EQ(v[2], 130);
    float t;
    memcpy(&t, v + 3, 4);
    EXPECT_EQ(t, 1.5f);
    EXPECT_STREQ(reinterpret_cast<char *>(v + 7), "0.1.0");

    uint8_t m[72];
    std::string long_line(100, 'x');
    log_message_record(2.0f, 0, long_line.c_str(), m);
    EXPECT_EQ(m[2], LOG_MSG);
    EXPECT_EQ(m[7], 0);
    // The text starts at byte 8 of a 72-byte record, so 64 bytes remain: 63 characters and the
    // terminator.
    EXPECT_EQ(strlen(reinterpret_cast<char *>(m + 8)), 63u);
}

TEST(FlightlogRecords, PackSaturatesIntegers) {
    const log_type_info_t &bat = *log_type_find(LOG_BAT);  // i f B B B
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In field order: below the int32 range, a plain float, above the uint8 range, NaN, and a
    // fraction that is truncated to 99. The record is 7 + 4 + 4 + 3 = 18 bytes.
    float values[5] = {-3e10f, 7.25f, 300.0f, nan, 99.9f};
    uint8_t out[LOG_MAX_RECORD];
    ASSERT_EQ(log_pack(bat, 0.25f, values, out), 18);
    int32_t adc;
    memcpy(&adc, out + 7, 4);
    EXPECT_EQ(adc, std::numeric_limits<int32_t>::min());
    float volr;
    memcpy(&volr, out + 11, 4);
    EXPECT_EQ(volr, 7.25f);
    EXPECT_EQ(out[15], 255);
    EXPECT_EQ(out[16], 0);
    EXPECT_EQ(out[17], 99);
    // A type with a text field is not packed from values.
    EXPECT_EQ(log_pack(*log_type_find(LOG_MSG), 0, values, out), 0);
}

TEST(FlightlogRecords, LimiterKeepsRateAndNeverBursts) {
    // The 3 ms case catches a limiter that restarts from 0 at each record: it would fire every 17
    // passes (51 ms), about 196 times in 3333 passes instead of 200.
    struct Case {
        const char *name;
        float rate, dt, seconds;
        int expect;
    } cases[] = {
        {"10 Hz at 2 ms", 10, 0.002f, 10.0f, 100},
        {"20 Hz at 3 ms", 20, 0.003f, 9.999f, 200},
        {"25 Hz at 2 ms", 25, 0.002f, 4.0f, 100},
        {"rate 0", 0, 0.002f, 1.0f, 0},
    };
    for (const Case &c : cases) {
        log_limiter_t l = {};
        int due = 0;
        int passes = static_cast<int>(std::lround(c.seconds / c.dt));
        for (int i = 0; i < passes; i++) due += log_limiter_due(&l, c.rate, c.dt);
        EXPECT_NEAR(due, c.expect, 1) << c.name;
    }
    // A 100 ms or 300 ms stall gives one 10 Hz record, not two or more.
    for (float stall : {0.1f, 0.3f}) {
        log_limiter_t l = {};
        // These 25 passes cover 50 ms, half of the 100 ms period. After the 0.3 s stall 350 ms
        // have gone by, and the time beyond one record must be dropped, or the ten short passes
        // that follow would yield another.
        for (int i = 0; i < 25; i++) log_limiter_due(&l, 10, 0.002f);
        EXPECT_EQ(log_limiter_due(&l, 10, stall), 1);
        int after = 0;
        for (int i = 0; i < 10; i++) after += log_limiter_due(&l, 10, 0.002f);
        EXPECT_EQ(after, 0) << stall;
    }
}

}  // namespace
