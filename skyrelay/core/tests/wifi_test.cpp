// The access-point file's line edit and its atomic replacement.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/file_replace.h"
#include "core/wifi.h"
#include "test_root.h"

namespace {

// Tests the access-point module's string edit and value limits without touching a file, then the
// file replacement on a real one under the test root. The edit's table compares the whole output
// text, so a changed neighbour or line end shows as well as a wrong value.
TEST(WifiConfEdit, OnlyTheKeyItselfChangesAndLineEndsStay) {
    // A repeated key is changed in each of its lines, a commented one in none, and shell
    // characters in a value come out as they went in.
    struct Case {
        const char *in, *key, *value, *out;
        bool found;
    } cases[] = {
        {"a=1\nssid=old\nssid2=x\nignore_broadcast_ssid=0\n", "ssid", "new",
         "a=1\nssid=new\nssid2=x\nignore_broadcast_ssid=0\n", true},
        {"ssid=old\r\nwpa=2\r\n", "ssid", "n e w", "ssid=n e w\r\nwpa=2\r\n", true},
        {"wpa=2\nssid=old", "ssid", "last", "wpa=2\nssid=last", true},
        {"ssid=a\n#ssid=b\nssid=c\n", "ssid", "z", "ssid=z\n#ssid=b\nssid=z\n", true},
        {"ssid2=x\nmyssid=y\n", "ssid", "z", "ssid2=x\nmyssid=y\n", false},
        {"wpa_passphrase=old\nwpa_passphrase_x=1\n", "wpa_passphrase", "p;'\"/$(id)",
         "wpa_passphrase=p;'\"/$(id)\nwpa_passphrase_x=1\n", true},
        {"", "ssid", "z", "", false},
    };
    for (const Case &c : cases) {
        std::string out;
        EXPECT_EQ(wifi_conf_edit(c.in, c.key, c.value, &out), c.found) << c.in;
        EXPECT_EQ(out, c.out) << c.in;
    }
}

TEST(WifiValues, Limits) {
    EXPECT_TRUE(wifi_ssid_valid(std::string(31, 'a').c_str()));
    EXPECT_FALSE(wifi_ssid_valid(std::string(32, 'a').c_str()));
    EXPECT_FALSE(wifi_ssid_valid(""));
    EXPECT_FALSE(wifi_ssid_valid("a\x7f"));
    EXPECT_TRUE(wifi_passphrase_valid("12345678"));
    EXPECT_FALSE(wifi_passphrase_valid("1234567"));
    EXPECT_FALSE(wifi_passphrase_valid(std::string(32, 'p').c_str()));
    // Nine characters pass both length limits, so only the newline can be the reason for the
    // refusal.
    EXPECT_FALSE(wifi_passphrase_valid("1234567\n8"));
}

TEST(FileReplace, KeepsTheModeAndLeavesNoTemporaryFile) {
    std::string path = test_root::path("/netPrivate/replace.conf");
    std::ofstream(path) << "old";
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    ASSERT_EQ(file_replace(path.c_str(), "new\n", 4), 0);
    std::stringstream got;
    got << std::ifstream(path).rdbuf();
    EXPECT_EQ(got.str(), "new\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The last dot in the pattern stands for any character, so grep matches a leftover with a
    // suffix but not replace.conf itself.
    EXPECT_EQ(
        system(("test -z \"$(ls " + test_root::path("/netPrivate") + " | grep replace.conf.)\"")
                   .c_str()),
        0);
    EXPECT_EQ(file_replace(test_root::path("/missing/dir/x").c_str(), "a", 1), -1);
}

}  // namespace
