// Scenario text: the timeline and the errors a user gets for a bad line.
#include <gtest/gtest.h>

#include "scenario.h"

namespace sim {
namespace {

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
                       "20 end\n",
                       &s, &err))
        << err;
    ASSERT_EQ(s.actions.size(), 7u);
    EXPECT_EQ(s.actions[1].kind, ActionKind::Hold);
    EXPECT_DOUBLE_EQ(s.actions[1].time, 5);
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
    };
    for (const auto &c : cases) {
        Scenario s;
        std::string err;
        EXPECT_FALSE(scenario_parse(c.text, &s, &err)) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
    }
}

}  // namespace
}  // namespace sim
