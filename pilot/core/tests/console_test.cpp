/*
 * Checks the console's text on standard output and the lines it hands to the log sink. The fixture
 * resets the console, installs a recording sink and captures stdout; a test then prints and calls
 * out() once to end the capture and get the text.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/console.h"

namespace {

// Level and text of the lines given to the sink; SetUp empties it, so a test sees its own lines.
std::vector<std::pair<int, std::string>> g_logged;
void log_sink(uint8_t level, const char *line) {
    g_logged.emplace_back(level, line);
}

class Console : public ::testing::Test {
  protected:
    // The sink goes in after console_init, and the capture starts last, so the setup adds nothing
    // to the compared text.
    void SetUp() override {
        console_init();
        g_logged.clear();
        console_set_log_sink(log_sink);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        console_set_log_sink(nullptr);
        console_init();
    }
    // Flushes stdio first, so buffered text is in the capture before it is read.
    std::string out() {
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(Console, TagTableMatchesTheIndices) {
    // 999 lies outside the table and must fall back to the NULL tag.
    const std::pair<uint16_t, const char *> cases[] = {
        {MOD_NULL, "NULL"}, {MOD_PARAM, "PARAM"}, {MOD_MOTOR, "MOTOR"}, {MOD_INAV, "INAV"},
        {MOD_HAL, "HAL"},   {MOD_MAIN, "MAIN"},   {MOD_INTD, "INTD"},   {999, "NULL"},
    };
    for (auto &c : cases) EXPECT_STREQ(console_tag(c.first), c.second) << c.first;
    // Nothing is compared here; the call ends the capture, because GoogleTest allows one stdout
    // capturer at a time.
    out();
}

TEST_F(Console, ListsEveryModule) {
    console_list_modules();
    std::string text = out();
    // rfind with position 0 can match at the start alone, so this tests how the text begins.
    EXPECT_EQ(text.rfind("modules:\r\n[0][NULL]\r\n[1][IMU]\r\n", 0), 0u) << text;
    EXPECT_NE(text.find("[24][INTD]\r\n"), std::string::npos);
    EXPECT_EQ(text.find("[25]"), std::string::npos);
}

TEST_F(Console, SelectionFollowsThePrefixRule) {
    // "IN" is a prefix of both INAV and INTD: both are printed and the later one stays selected.
    // "PARAMX" is longer than the tag PARAM and matches nothing, yet the level still becomes 2.
    struct Case {
        const char *name;
        uint16_t selected;
        const char *printed;
    } cases[] = {
        {"IN", MOD_INTD, "debug module:[13][INAV]\r\ndebug module:[24][INTD]\r\n"},
        {"MOTOR", MOD_MOTOR, "debug module:[9][MOTOR]\r\n"},
        {"XYZ", MOD_NULL, ""},
        {"PARAMX", MOD_NULL, ""},
    };
    std::string all;
    for (auto &c : cases) {
        console_init();
        console_select_module(c.name);
        EXPECT_EQ(console_level(), 2) << c.name;
        EXPECT_EQ(console_selected(), c.selected) << c.name;
        all += c.printed;
    }
    EXPECT_EQ(out(), all);
}

TEST_F(Console, LinesCarryTheTagAndReachTheLog) {
    console_infof(MOD_PARAM, "init\r\n");
    console_errf(MOD_MAIN, "run:%3.3fms\r\n", 2.5);
    console_debugf(MOD_IMU, "not selected\r\n");
    console_select_module("IMU");
    console_debugf(MOD_IMU, "acc:%d\r\n", 3);
    console_debugf(MOD_MAG, "other\r\n");
    std::string text = out();
    EXPECT_EQ(text,
              "[INFO][PARAM]init\r\n[ERR][MAIN]run:2.500ms\r\ndebug module:[1][IMU]\r\n"
              "[DEBUG][IMU]acc:3\r\n");
    ASSERT_EQ(g_logged.size(), 2u);  // DEBUG lines are not logged
    // The log gets the level as a number, 1 for info and 0 for error, so its text has the module
    // tag without "[INFO]" or "[ERR]".
    EXPECT_EQ(g_logged[0], std::make_pair(1, std::string("[PARAM]init\r\n")));
    EXPECT_EQ(g_logged[1], std::make_pair(0, std::string("[MAIN]run:2.500ms\r\n")));
}

TEST_F(Console, SilentLevelKeepsErrors) {
    console_set_level(0);
    console_infof(MOD_SYS, "hidden\r\n");
    console_errf(MOD_SYS, "shown\r\n");
    EXPECT_EQ(out(), "[ERR][SYS]shown\r\n");
}

TEST_F(Console, LongLinesAreCutTo63Characters) {
    std::string longtext(100, 'x');
    console_infof(MOD_PARAM, "%s", longtext.c_str());
    std::string text = out();
    // "[PARAM]" takes 7 of the 63 characters and leaves 56 for the text; "[INFO]" is not counted.
    std::string expect = "[INFO][PARAM]" + std::string(63 - 7, 'x');
    EXPECT_EQ(text, expect);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].second.size(), 63u);
}

}  // namespace
