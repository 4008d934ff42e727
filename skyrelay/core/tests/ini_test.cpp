// The settings file reader and writer against fixture files, compared byte
// for byte, under a temporary DRONE_ROOT.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "core/ini.h"

#ifndef FIXTURE_DIR
#error FIXTURE_DIR must name the fixture folder
#endif

namespace {

// Runs the settings reader and writer against a real file. Each test gets a fresh temporary
// folder, named in DRONE_ROOT, puts its input into config.ini there, calls the ini_ functions and
// compares return codes, messages and file bytes. Standard output is captured from SetUp to
// TearDown; a test that looks at the messages itself ends that capture and has to start another,
// because TearDown ends one too. Files are read whole and in binary, so padding blanks and line
// ends count.
std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

class Ini : public testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X with the name it picked, so the template has to be a
        // writable array.
        char tmpl[] = "/tmp/skyrelay-ini-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/netPrivate").c_str(), 0755), 0);
        setenv("DRONE_ROOT", root_.c_str(), 1);
        testing::internal::CaptureStdout();
    }
    void TearDown() override {
        out_ = testing::internal::GetCapturedStdout();
        if (HasFailure()) fputs(out_.c_str(), stderr);  // failure messages went to the capture too
        unsetenv("DRONE_ROOT");
        std::string cmd = "rm -rf " + root_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    void put(const std::string &text) {
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes it
        // before the library opens the file; opening also truncates, so a second put leaves
        // nothing of the first.
        std::ofstream(root_ + "/netPrivate/config.ini", std::ios::binary) << text;
    }
    void put_fixture(const char *name) { put(slurp(std::string(FIXTURE_DIR) + "/" + name)); }
    std::string file() { return slurp(root_ + "/netPrivate/config.ini"); }
    std::string output() { return testing::internal::GetCapturedStdout(); }
    std::string get(const char *section, const char *key, int *rc) {
        char buf[1025] = "?";
        *rc = ini_get_string(section, key, buf, sizeof buf);
        return buf;
    }
    std::string root_, out_;
};

}  // namespace

// The continued line keeps the blank before its backslash and the two that indent the next line,
// hence three blanks in the expected value. Inside quotes ; and # belong to the value; outside
// them ; ends it and the blank before it goes.
TEST_F(Ini, ReaderLineForms) {
    put("; comment\n"
        "# another\n"
        "[image_trans_main]\n"
        "widthX = 640\n"
        "quoted = \"a ; b\"\n"
        "single = 'c # d'\n"
        "plain = text ; trailing comment\n"
        "emptyq = \"\"\n"
        "empty1 =\n"
        "empty2 = ; nothing\n"
        "long = first \\\n"
        "  second\n"
        "[later]\n"
        "height = 720\n");
    struct Case {
        const char *section, *key;
        int rc;
        const char *value;
    } cases[] = {
        {"image_trans", "width", 0, "640"},  // prefixes of section and key
        {"image_trans", "quoted", 0, "a ; b"},
        {"image_trans", "single", 0, "c # d"},
        {"image_trans", "plain", 0, "text"},
        {"image_trans", "emptyq", 0, ""},
        {"image_trans", "empty1", 0, ""},
        {"image_trans", "empty2", 0, ""},
        {"image_trans", "long", 0, "first   second"},  // backslash replaced by the next line
        {"image_trans", "height", 0, "720"},           // found in a later section
        {"image_trans", "missing", -1, "?"},
        {"other", "width", -1, "?"},
        {"later", "height", 0, "720"},
    };
    for (const Case &c : cases) {
        int rc = 0;
        std::string v = get(c.section, c.key, &rc);
        EXPECT_EQ(rc, c.rc) << c.key;
        if (c.rc == 0) {
            EXPECT_EQ(v, c.value) << c.key;
        }
    }
}

// A value is a number only if all of it is one: a sign is allowed, but 12ab stays text.
TEST_F(Ini, TypedValues) {
    put("[s]\nnum = -42\ntext = 12ab\nnone =\nplus = +7\n");
    ini_value_t v;
    ASSERT_EQ(ini_get("s", "num", &v), 0);
    EXPECT_EQ(v.type, INI_VALUE_INT);
    EXPECT_EQ(v.number, -42);
    ASSERT_EQ(ini_get("s", "text", &v), 0);
    EXPECT_EQ(v.type, INI_VALUE_TEXT);
    EXPECT_STREQ(v.text, "12ab");
    ASSERT_EQ(ini_get("s", "plus", &v), 0);
    EXPECT_EQ(v.type, INI_VALUE_INT);
    EXPECT_EQ(v.number, 7);
    // An empty value still counts as found, so the caller tells it from a number by the type and
    // not by the return code.
    ASSERT_EQ(ini_get("s", "none", &v), 0);
    EXPECT_EQ(v.type, INI_VALUE_EMPTY);
    EXPECT_NE(output().find("iniparser: find a unknown type\n"), std::string::npos);
    // output() ended the capture, and TearDown needs one to end.
    testing::internal::CaptureStdout();
}

// The key stands below the malformed line, so the -1 shows that the reader gives up there instead
// of skipping the line. The (2) in the message counts lines from 1.
TEST_F(Ini, SyntaxErrorAndMissingFile) {
    put("[s]\nthis line is wrong\nkey = 1\n");
    int rc = 0;
    get("s", "key", &rc);
    EXPECT_EQ(rc, -1);
    std::string out = output();
    EXPECT_NE(out.find("iniparser: syntax error in the ini file (2):\n-> this line is wrong\n"
                       "iniparser: error occur\n"),
              std::string::npos)
        << out;
    testing::internal::CaptureStdout();
    unlink((root_ + "/netPrivate/config.ini").c_str());
    get("s", "key", &rc);
    EXPECT_EQ(rc, -1);
    EXPECT_NE(output().find("iniparser: cannot open /netPrivate/config.ini\n"), std::string::npos);
    testing::internal::CaptureStdout();
}

TEST_F(Ini, ShorterValueIsPaddedInPlace) {
    put_fixture("config_in.ini");
    std::string before = file();
    ini_value_t v = ini_int(640);
    EXPECT_EQ(ini_set("image_trans", "width", &v), 0);
    EXPECT_EQ(file(), slurp(std::string(FIXTURE_DIR) + "/config_width640.ini"));
    // The bytes behind the value must keep their offsets, so blanks fill the room that a shorter
    // number leaves.
    EXPECT_EQ(file().size(), before.size());
    ini_value_t back;
    ASSERT_EQ(ini_get("image_trans", "width", &back), 0);
    EXPECT_EQ(back.number, 640);
}

TEST_F(Ini, LongerValueShiftsTheRest) {
    put_fixture("config_in.ini");
    ini_value_t v = ini_int(1234567);
    EXPECT_EQ(ini_set("image_trans", "width", &v), 0);
    EXPECT_EQ(file(), slurp(std::string(FIXTURE_DIR) + "/config_width1234567.ini"));
    v = ini_text("skyrelay-over-the-hills");
    // Starts from the fixture again, so the comparison covers the name alone and not the width
    // written above.
    put_fixture("config_in.ini");
    EXPECT_EQ(ini_set("network", "name", &v), 0);
    EXPECT_EQ(file(), slurp(std::string(FIXTURE_DIR) + "/config_name_long.ini"));
}

// The first call misses the key in a section that exists, the second misses the section for a key
// that exists elsewhere; the writer adds neither.
TEST_F(Ini, MissingKeyOrSectionLeavesTheFileAlone) {
    put_fixture("config_in.ini");
    std::string before = file();
    struct stat st0;
    stat((root_ + "/netPrivate/config.ini").c_str(), &st0);
    ini_value_t v = ini_int(5);
    EXPECT_EQ(ini_set("image_trans", "depth", &v), -1);
    EXPECT_EQ(ini_set("nosuch", "width", &v), -1);
    EXPECT_EQ(file(), before);
    std::string out = output();
    EXPECT_NE(out.find("iniparser:confirm_location_of_key: can not confirm the location\n"
                       "confirm location of depth fail\n"),
              std::string::npos)
        << out;
    testing::internal::CaptureStdout();
    // Nothing is left behind but the settings file.
    EXPECT_NE(access((root_ + "/netPrivate/config.ini.tmp").c_str(), F_OK), 0);
}

TEST_F(Ini, ReplacedFileKeepsItsMode) {
    put_fixture("config_in.ini");
    chmod((root_ + "/netPrivate/config.ini").c_str(), 0600);
    ini_value_t v = ini_int(320);
    EXPECT_EQ(ini_set("image_trans", "height", &v), 0);
    struct stat st;
    ASSERT_EQ(stat((root_ + "/netPrivate/config.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The writer takes a line without a newline for one that is too long, and refuses instead of
// writing; the message gives the line number, 2.
TEST_F(Ini, LineWithoutNewlineStopsTheWriter) {
    put("[image_trans]\nwidth = 1280");
    ini_value_t v = ini_int(640);
    EXPECT_EQ(ini_set("image_trans", "width", &v), -1);
    EXPECT_EQ(file(), "[image_trans]\nwidth = 1280");
    std::string out = output();
    EXPECT_NE(out.find("iniparser: input line too long(2)\nconfirm location of width fail\n"),
              std::string::npos)
        << out;
    testing::internal::CaptureStdout();
}

TEST_F(Ini, LiveImageSizeDefaultsAreWrittenBack) {
    put("[image_trans]\nwidth = big\nheight =\n");
    int w = 0, h = 0;
    ini_image_trans_size_get(&w, &h);
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 720);
    // width = big has 11 characters and width=1280 has 10, so one blank fills the line; height =
    // has 8 and height=720 needs 10, so that line grows.
    EXPECT_EQ(file(), "[image_trans]\nwidth=1280 \nheight=720\n");
    ini_image_trans_size_get(&w, &h);
    EXPECT_EQ(file(), "[image_trans]\nwidth=1280 \nheight=720\n");
    put("[image_trans]\nwidth = 640\nheight = 480\n");
    ini_image_trans_size_get(&w, &h);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
}

TEST_F(Ini, SeveralKeysChangeTogetherOrNotAtAll) {
    // In the last row the line height = 720 ; h has 16 characters, so height=480 is followed by
    // six blanks, and the comment goes. The row before it shows that the writer keeps to the named
    // section, whereas the reader goes on into later ones.
    struct Case {
        const char *before;
        int rc;
        const char *after;  // nullptr: unchanged
    } cases[] = {
        {"[image_trans]\nwidth=1280\nheight=720\n", 0, "[image_trans]\nwidth=640 \nheight=480\n"},
        // The height's line has no newline: the width must not change alone.
        {"[image_trans]\nwidth=1280\nheight=720", -1, nullptr},
        {"[image_trans]\nwidth=1280\n", -1, nullptr},
        {"[image_trans]\nheight=720\n", -1, nullptr},
        {"[image_trans]\nwidth=1280\n[other]\nheight=720\n", -1, nullptr},
        {"; c\n[image_trans]\nheight = 720 ; h\nwidth = 1280\n[x]\nwidth=1\n", 0,
         "; c\n[image_trans]\nheight=480      \nwidth=640   \n[x]\nwidth=1\n"},
    };
    const char *const keys[] = {"width", "height"};
    const ini_value_t values[] = {ini_int(640), ini_int(480)};
    for (const Case &c : cases) {
        put(c.before);
        EXPECT_EQ(ini_set_keys("image_trans", keys, values, 2), c.rc) << c.before;
        EXPECT_EQ(file(), c.after != nullptr ? c.after : c.before) << c.before;
        EXPECT_NE(access((root_ + "/netPrivate/config.ini.tmp").c_str(), F_OK), 0);
    }
}
