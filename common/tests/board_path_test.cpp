// The board-path rule: one table for every form of the root and the path.
#include "common/board_path.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// One row of the table. A null root and an empty one are separate cases, since one unsets the
// variable and the other sets it to nothing. The name also becomes part of the test's name.
struct RootCase {
    const char *name;
    const char *root;  // null: DRONE_ROOT unset
    const char *path;
    const char *host;  // expected host path ("" = refused)
};

const RootCase kCases[] = {
    {"unset", nullptr, "/dev/ttyS2", "/dev/ttyS2"},
    {"empty", "", "/dev/ttyS2", "/dev/ttyS2"},
    {"slash", "/", "/dev/ttyS2", "/dev/ttyS2"},
    {"slashes", "///", "/dev/ttyS2", "/dev/ttyS2"},
    {"plain", "/r", "/dev/ttyS2", "/r/dev/ttyS2"},
    {"trailing slash", "/r/", "/dev/ttyS2", "/r/dev/ttyS2"},
    {"trailing slashes", "/r//", "/dev/ttyS2", "/r/dev/ttyS2"},
    {"nested root", "/tmp/a/b", "/netPrivate/config.ini", "/tmp/a/b/netPrivate/config.ini"},
    {"nested path", "/r", "/mnt/sdcard/DCIM/100/a.jpg", "/r/mnt/sdcard/DCIM/100/a.jpg"},
    {"path components kept", "/r", "/dev//x/../y", "/r/dev//x/../y"},
    {"root only", "/r", "/", "/r/"},
    {"relative path unset", nullptr, "ttyS2", "ttyS2"},
    {"relative path kept", "/r", "ttyS2", "ttyS2"},
    {"empty path", "/r", "", ""},
    {"relative root", "r", "/dev/ttyS2", ""},
    {"dot root", "./r", "/dev/ttyS2", ""},
    {"relative root, relative path", "r", "ttyS2", ""},
};

// Puts the row's root into the environment before each test and restores the previous state
// afterwards, so rows do not affect each other or later tests.
class BoardPathRule : public ::testing::TestWithParam<RootCase> {
  protected:
    void SetUp() override {
        const char *old = getenv("DRONE_ROOT");
        had_ = old != nullptr;
        // Copied because the pointer from getenv may become invalid once the variable is changed
        // below.
        if (old) old_ = old;
        if (GetParam().root)
            setenv("DRONE_ROOT", GetParam().root, 1);
        else
            unsetenv("DRONE_ROOT");
    }
    void TearDown() override {
        // The flag separates a variable that was unset from one that was empty, which old_ alone
        // could not do.
        if (had_)
            setenv("DRONE_ROOT", old_.c_str(), 1);
        else
            unsetenv("DRONE_ROOT");
    }
    bool had_ = false;
    std::string old_;
};

// Checks both overloads against the same expected text, so they cannot drift apart.
TEST_P(BoardPathRule, BufferAndStringAgree) {
    const RootCase &c = GetParam();
    char buf[common::kBoardPathMax];
    EXPECT_STREQ(common::board_path(buf, sizeof buf, c.path), c.host);
    EXPECT_EQ(common::board_path(c.path), c.host);
}

// Works out the expected kind from the root's text alone, with an unset root treated as empty, and
// compares it with what board_root reports.
TEST_P(BoardPathRule, RootKind) {
    const RootCase &c = GetParam();
    std::string root;
    const common::BoardRoot kind = common::board_root(&root);
    const std::string r = c.root ? c.root : "";
    if (!r.empty() && r[0] != '/') {
        EXPECT_EQ(kind, common::BoardRoot::relative);
        EXPECT_EQ(root, "");
    } else if (r.find_first_not_of('/') == std::string::npos) {
        // Reached for an empty root and for one made only of slashes, since neither has another
        // character to find.
        EXPECT_EQ(kind, common::BoardRoot::none);
        EXPECT_EQ(root, "");
    } else {
        EXPECT_EQ(kind, common::BoardRoot::absolute);
        EXPECT_NE(root.back(), '/');
        // Ties the two functions together: the stored root must be exactly the prefix that
        // board_path puts in front.
        EXPECT_EQ(root + "/x", common::board_path("/x"));
    }
}

INSTANTIATE_TEST_SUITE_P(Table, BoardPathRule, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RootCase> &info) {
                             std::string n = info.param.name;
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "trailing slash" becomes "trailing_slash". Row names must still
                             // differ after this replacement.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(BoardPath, TooLongForTheBufferIsEmpty) {
    setenv("DRONE_ROOT", "/root", 1);
    char small[16];
    // 5 characters of root, 10 of path and the terminator fill the 16 bytes exactly.
    EXPECT_STREQ(common::board_path(small, sizeof small, "/dev/ttyS2"), "/root/dev/ttyS2");
    EXPECT_STREQ(common::board_path(small, sizeof small, "/dev/ttyS23"), "");  // 17 with the NUL
    // The slash and 512 letters make 513 characters, too long for the buffer even without a root.
    const std::string longpath = "/" + std::string(common::kBoardPathMax, 'a');
    char buf[common::kBoardPathMax];
    EXPECT_STREQ(common::board_path(buf, sizeof buf, longpath.c_str()), "");
    EXPECT_STREQ(common::board_path(buf, sizeof buf, nullptr), "");
    EXPECT_EQ(common::board_path(nullptr), "");
    unsetenv("DRONE_ROOT");
}

}  // namespace
