// Scenario text: the timeline and the errors a user gets for a bad line.
#include <gtest/gtest.h>

#include "scenario.h"

namespace sim {
namespace {

// Feeds scenario text to scenario_parse() and checks either the list of actions or the error
// message. Actions come out in the order of their lines with relative times already made absolute,
// and they share one struct: numbers go to `v` with their count in `n`, raw bytes to `bytes` with
// `nbytes`, and words such as a sensor or a range mode to fields of their own. A bad line makes
// the parser return false with a message that starts with the line number.
TEST(Scenario, TimelineWithRelativeTimes) {
    Scenario s;
    std::string err;
    ASSERT_TRUE(
        scenario_parse("# hold test\n"
                       "0 hold 0 0\n"
                       "+5 hold 20 0 90   # roll right\n"
                       "\n"
                       "12 key 38 251\n"
                       "12 cut baro 2.5\n"
                       "+1 remote off\n"
                       "14 gust 0 3 0 1.5\n"
                       "15 carry 3 -1 2 0.5\n"
                       "15 accel_error -0.25\n"
                       "20 end\n",
                       &s, &err))
        << err;
    // The comment and the blank line leave no action, but the end line does: it is the ninth entry
    // and also sets end_time.
    ASSERT_EQ(s.actions.size(), 9u);
    EXPECT_EQ(s.actions[6].kind, ActionKind::Carry);
    EXPECT_EQ(s.actions[6].n, 4);
    EXPECT_DOUBLE_EQ(s.actions[6].v[1], -1);
    EXPECT_DOUBLE_EQ(s.actions[6].v[3], 0.5);
    EXPECT_EQ(s.actions[7].kind, ActionKind::AccelError);
    EXPECT_DOUBLE_EQ(s.actions[7].v[0], -0.25);
    EXPECT_EQ(s.actions[1].kind, ActionKind::Hold);
    // A plus sign counts from the time of the line before: 0 + 5 here, and 12 + 1 = 13 for the
    // remote further down.
    EXPECT_DOUBLE_EQ(s.actions[1].time, 5);
    // The first hold gives two numbers and this one three, so the third is optional and `n` tells
    // how many were written.
    EXPECT_EQ(s.actions[1].n, 3);
    EXPECT_DOUBLE_EQ(s.actions[1].v[2], 90);
    EXPECT_DOUBLE_EQ(s.actions[2].v[1], 251);
    EXPECT_EQ(s.actions[3].sensor, Sensor::Baro);
    EXPECT_DOUBLE_EQ(s.actions[3].v[0], 2.5);
    EXPECT_DOUBLE_EQ(s.actions[4].time, 13);
    EXPECT_FALSE(s.actions[4].on);
    EXPECT_DOUBLE_EQ(s.end_time, 20);
}

TEST(Scenario, BadLinesAreNamed) {
    // Each text breaks one rule. Lines count from 1, and where a mistake shows only against an
    // earlier line, as with a time that goes backwards or a second end, the later line is named.
    // Equal times are allowed, as the timeline test shows. "nan" is refused even though the C
    // library's number parsing would accept it.
    const struct {
        const char *text;
        const char *message;
    } cases[] = {
        {"1 fly 2\n", "line 1: unknown action 'fly'"},
        {"0 hold 1\n", "line 1: wrong number of arguments for 'hold'"},
        {"5 release\n2 release\n", "line 2: time goes backwards"},
        {"x release\n", "line 1: bad time 'x'"},
        {"1 cut gps\n", "line 1: unknown sensor 'gps'"},
        {"1 sticks 0 0 nan 0\n", "line 1: bad number 'nan'"},
        {"1 remote maybe\n", "line 1: expected 'remote on' or 'remote off'"},
        {"1 end\n2 end\n", "line 2: a second 'end'"},
        {"1 key 300\n", "line 1: key codes are 0..255"},
        {"release\n", "line 1: expected <time> <action>"},
        {"1 gust 1 1 1 0\n", "line 1: a gust lasts a positive time"},
        {"1 carry 0 0 2\n", "line 1: wrong number of arguments for 'carry'"},
        {"1 carry 0 0 2 0\n", "line 1: a carry needs a positive speed"},
        {"1 accel_error\n", "line 1: wrong number of arguments for 'accel_error'"},
        {"1 bump 0 1 0 0\n", "line 1: a bump lasts a positive time"},
        {"1 bump 0 1 0\n", "line 1: wrong number of arguments for 'bump'"},
        {"1 ambient\n", "line 1: wrong number of arguments for 'ambient'"},
    };
    for (const auto &c : cases) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(scenario_parse(c.text, &s, &err)) << c.text;
        // The whole message is compared, so any change to the parser's wording has to be made here
        // too.
        EXPECT_EQ(err, c.message) << c.text;
    }
}

TEST(Scenario, BumpAndAmbient) {
    Scenario s;
    std::string err;
    // Neither line is an end, so a scenario parses without one. The three push values of a bump
    // may be zero or negative; only the last number, its duration, must be positive.
    ASSERT_TRUE(scenario_parse("1 bump 0 1.5 -2 0.02\n2 ambient 90\n", &s, &err)) << err;
    ASSERT_EQ(s.actions.size(), 2u);
    EXPECT_EQ(s.actions[0].kind, ActionKind::Bump);
    EXPECT_DOUBLE_EQ(s.actions[0].v[1], 1.5);
    EXPECT_DOUBLE_EQ(s.actions[0].v[2], -2);
    EXPECT_DOUBLE_EQ(s.actions[0].v[3], 0.02);
    EXPECT_EQ(s.actions[1].kind, ActionKind::Ambient);
    EXPECT_DOUBLE_EQ(s.actions[1].v[0], 90);
}

TEST(Scenario, RadioActions) {
    Scenario s;
    std::string err;
    ASSERT_TRUE(
        scenario_parse("1 command 38 1 2 3 4 5 6 7 8 9 10\n"
                       "+0 command 4\n"
                       "2 channels 763 237 500 1100\n"
                       "3 range laser\n"
                       "3 range off\n"
                       "4 radio fdFD0501\n",
                       &s, &err))
        << err;
    ASSERT_EQ(s.actions.size(), 6u);
    EXPECT_EQ(s.actions[0].kind, ActionKind::Command);
    EXPECT_DOUBLE_EQ(s.actions[0].v[0], 38);
    // The first number after `command` is the code and goes to v[0]; the rest become bytes. Ten is
    // the most that fit: the twelve numbers in the list of bad lines, a code and eleven bytes, are
    // refused.
    ASSERT_EQ(s.actions[0].nbytes, 10);
    EXPECT_EQ(s.actions[0].bytes[0], 1);
    EXPECT_EQ(s.actions[0].bytes[9], 10);
    // A command without further bytes is valid and leaves the count at zero.
    EXPECT_EQ(s.actions[1].nbytes, 0);
    EXPECT_EQ(s.actions[2].kind, ActionKind::Channels);
    // Channels are kept as written, up to 65535, and not limited to the 0 to 1000 that stick
    // positions span.
    EXPECT_DOUBLE_EQ(s.actions[2].v[3], 1100);
    EXPECT_EQ(s.actions[3].range, RangeMode::Laser);
    EXPECT_EQ(s.actions[4].range, RangeMode::Off);
    // Two hex digits make a byte, in either case: "fdFD0501" gives FD, FD, 05, 01. An odd number
    // of digits, such as "fd0", is an error.
    ASSERT_EQ(s.actions[5].nbytes, 4);
    EXPECT_EQ(s.actions[5].bytes[0], 0xFD);
    EXPECT_EQ(s.actions[5].bytes[1], 0xFD);
    EXPECT_EQ(s.actions[5].bytes[3], 0x01);
    const struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"1 command 256\n", "line 1: command bytes are whole numbers 0..255"},
        {"1 command 1 2 3 4 5 6 7 8 9 10 11 12\n",
         "line 1: wrong number of arguments for 'command'"},
        {"1 command 4 1.5\n", "line 1: command bytes are whole numbers 0..255"},
        {"1 channels 1 2 3 -4\n", "line 1: channels are whole numbers 0..65535"},
        {"1 range tof\n", "line 1: expected 'range sonar', 'range laser' or 'range off'"},
        {"1 radio fd0\n", "line 1: expected 'radio' and 2 to 64 hex digits"},
        {"1 radio zz\n", "line 1: expected 'radio' and 2 to 64 hex digits"},
        {"1 radio\n", "line 1: expected 'radio' and 2 to 64 hex digits"},
    };
    // `s` and `err` are reused from the good text above, so each failure has to replace the
    // previous message, not add to it. What a failed parse leaves in `s` is not checked.
    for (const auto &c : bad) {
        EXPECT_FALSE(scenario_parse(c.text, &s, &err)) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
    }
}

}  // namespace
}  // namespace sim
