/*
 * Tests the text parsers and the credential check directly, then the file side under a test root.
 * There the spawned commands are recorded instead of run, so a test can count flushes and see a
 * reboot request. The counters and the cached Wi-Fi role live as long as the process, so what one
 * test leaves behind can reach the next.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "core/console.h"
#include "core/loop.h"
#include "core/sysfiles.h"
#include "test_support.h"

namespace {

TEST(DeviceId, ParsesHexText) {
    // Covers both "0x" spellings, an end at the newline with the rest ignored, and a bad character
    // or a blank, which turn the whole result into 0xffffffff.
    struct Case {
        const char *text;
        uint32_t id;
    } cases[] = {
        {"0x1A2b", 0x1a2b},       {"12g4", 0xffffffffu}, {"", 0},
        {"ff\n", 0xff},           {"0X00ff", 0xff},      {"1a2b\nzz", 0x1a2b},
        {"deadbeef", 0xdeadbeef}, {"12 4", 0xffffffffu},
    };
    for (auto &c : cases)
        EXPECT_EQ(sysinfo_parse_id(c.text, static_cast<int>(strlen(c.text))), c.id) << c.text;
}

TEST(UsageRecord, FormatAndParse) {
    char rec[32];
    int n = usage_format(rec, sizeof rec, 0, 0);
    // The length is given explicitly because the record contains a zero byte, at which a plain
    // literal would end.
    EXPECT_EQ(std::string(rec, static_cast<size_t>(n)), std::string("0 0 \r\n\0", 7));
    n = usage_format(rec, sizeof rec, 12, 3);
    EXPECT_EQ(std::string(rec, static_cast<size_t>(n)), std::string("12 3 \r\n\0", 8));

    struct Case {
        std::string text;
        int arm, fail;
    } cases[] = {
        {std::string("12 3 \r\n\0", 8), 12, 3},
        {"7 9", 7, 9},
        {"", 0, 0},
        {"99999999999999999999999999 1 ", 2147483647, 1},
    };
    for (auto &c : cases) {
        // Start at -1, so empty text must really store 0 in both.
        int arm = -1, fail = -1;
        usage_parse(c.text.data(), static_cast<int>(c.text.size()), &arm, &fail);
        EXPECT_EQ(arm, c.arm) << c.text;
        EXPECT_EQ(fail, c.fail) << c.text;
    }
}

TEST(WifiCredentials, WhatTheClientAccepts) {
    // The longest accepted lengths; the table adds one character to each to show the refusal.
    // Blanks are fine, but quotes, backslashes and control characters are not.
    std::string s32(32, 's'), p63(63, 'p');
    struct Case {
        std::string ssid, pass;
        int ok;
    } cases[] = {
        {"home", "secret12", 1},   {s32, p63, 1},
        {"", "secret12", 0},       {s32 + "s", "secret12", 0},
        {"home", "short", 0},      {"home", p63 + "p", 0},
        {"ho\"me", "secret12", 0}, {"home", "sec\\ret12", 0},
        {"home", "secret12\n", 0}, {"ho\rme", "secret12", 0},
        {"home", "secret\t12", 0}, {"my net", "pass word", 1},
    };
    for (auto &c : cases)
        EXPECT_EQ(wifi_credentials_valid(c.ssid.c_str(), c.pass.c_str()), c.ok)
            << c.ssid << "/" << c.pass;
}

class SysFiles : public coretest::BoardRoot {
  protected:
    void SetUp() override {
        BoardRoot::SetUp();
        console_init();
        console_set_level(0);
    }
    void TearDown() override {
        // The query pointer outlives the test, so it is removed here in case a check stopped the
        // test early.
        sysfiles_set_armed_query(nullptr);
        console_init();
        BoardRoot::TearDown();
    }
};

int armed_yes() {
    return 1;
}

TEST_F(SysFiles, FirstStartCreatesTheCounters) {
    EXPECT_EQ(usage_load(), 1);
    EXPECT_EQ(read("/netPrivate/record_use"), std::string("0 0 \r\n\0", 7));
    usage_count_takeoff();
    usage_count_takeoff();
    usage_count_failure();
    EXPECT_EQ(read("/netPrivate/record_use"), std::string("2 1 \r\n\0", 7));
    // The first load found no file and saved once; the three counts saved once each.
    EXPECT_EQ(coretest::spawned().size(), 4u);  // one flush per save
    // Reads the record back, so the counts below come from the file.
    usage_load();
    int arm, fail;
    usage_get(&arm, &fail);
    EXPECT_EQ(arm, 2);
    EXPECT_EQ(fail, 1);
}

TEST_F(SysFiles, SysinfoWritesTheVersionAndStartsTheRun) {
    write("/tmp/pilot_id", "0x1A2b");
    // Cleared first, so the 1 seen afterwards must come from sysinfo_init.
    system_set_run(0);
    EXPECT_EQ(sysinfo_init(), 1);
    EXPECT_EQ(sysinfo_device_id(), 0x1a2bu);
    EXPECT_EQ(system_get_run(), 1);
    // Two blanks pad the number to three places, and the zero byte is the 25th byte of the file.
    EXPECT_EQ(read("/tmp/pilot_version"), std::string("  2:2022-03-28 16:37:58 \0", 25));
}

TEST_F(SysFiles, WifiRoleSwitch) {
    write("/netPrivate/wifiActor", "WifiActor=SERVER");
    // Read on first use: a fresh process would read it at init.
    ASSERT_EQ(wifi_role_is_client(), 0);

    sysfiles_set_armed_query(armed_yes);
    // These values are valid, so the arming query alone causes the refusal.
    EXPECT_EQ(wifi_set_role(1, "home", "secret12"), 0);
    sysfiles_set_armed_query(nullptr);
    EXPECT_EQ(wifi_set_role(1, "home", "short"), 0);
    EXPECT_EQ(wifi_set_role(1, "ho\"me", "secret12"), 0);
    EXPECT_EQ(wifi_set_role(0, nullptr, nullptr), 0);  // already access point
    EXPECT_EQ(wifi_set_role(5, nullptr, nullptr), 0);
    EXPECT_FALSE(exists("/netPrivate/wpa_supplicant.conf"));
    EXPECT_EQ(read("/netPrivate/wifiActor"), "WifiActor=SERVER");
    // A refused switch must leave no trace: no files changed, no flush and no reboot.
    EXPECT_TRUE(coretest::spawned().empty());

    // The longest accepted values also show that the configuration text fits its buffer.
    std::string ssid(32, 'n'), pass(63, 'k');
    testing::internal::CaptureStdout();
    // Info lines are turned on so that the search for the passphrase has output to look through.
    console_set_level(1);
    EXPECT_EQ(wifi_set_role(1, ssid.c_str(), pass.c_str()), 1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find(pass), std::string::npos);
    EXPECT_EQ(
        read("/netPrivate/wpa_supplicant.conf"),
        "ap_scan=1\r\nnetwork={\r\n\tssid=\"" + ssid + "\"\r\n\tpsk=\"" + pass + "\"\r\n}\r\n");
    struct stat st;
    ASSERT_EQ(stat(host("/netPrivate/wpa_supplicant.conf").c_str(), &st), 0);
    // The file holds the passphrase in plain text, so its owner alone may read it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read("/netPrivate/wifiActor"), "WifiActor=CLIENT");
    // The single flush belongs to the reboot; the two file writes ask for none of their own.
    ASSERT_EQ(coretest::spawned().size(), 2u);
    EXPECT_EQ(coretest::spawned()[0], "blockdev --flushbufs /dev/mtdblock4");
    EXPECT_EQ(coretest::spawned()[1], "reboot");

    // The reboot was just recorded, so the process goes on and sees the role changed in memory.
    EXPECT_EQ(wifi_set_role(1, "home", "secret12"), 0);  // already client
    EXPECT_EQ(wifi_set_role(0, nullptr, nullptr), 1);
    EXPECT_EQ(read("/netPrivate/wifiActor"), "WifiActor=SERVER");
}

}  // namespace
