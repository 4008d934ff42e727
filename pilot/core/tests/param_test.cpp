/*
 * Exercises the parameter and calibration stores: creating entries, binding variables, lookup by
 * name and index, and saving to and loading from the board files. The fixture sets up both stores
 * under a test root and resets them afterwards. The load tests write a file, load it and compare
 * the stored value with the bound variable, and the last test feeds the number parser directly.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <string>

#include "core/console.h"
#include "core/param.h"
#include "test_support.h"

namespace {

class ParamStore : public coretest::BoardRoot {
  protected:
    // The root comes first, then the quiet console, then the stores. param_store_init creates
    // MOTOR__GROUP_NUM itself, which is why counts and saved files below include it.
    void SetUp() override {
        BoardRoot::SetUp();
        console_init();
        console_set_level(0);  // ERR lines only
        param_store_init();
        param_calib_init();
    }
    void TearDown() override {
        param_reset_all();
        console_init();
        BoardRoot::TearDown();
    }
};

TEST_F(ParamStore, CreateBindSetGet) {
    // Starts at a value no step uses, so the check after binding proves that param_set_var copies
    // the current value at once. A later param_set then writes through to it.
    float bound = -1.0f;
    EXPECT_EQ(param_create("PID_ROLL_P", 0.25f), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(param_create("PID_ROLL_P", 9.0f), 0);  // the first default stays
    EXPECT_EQ(param_set_var("NOPE", &bound), 0);
    std::string errs = testing::internal::GetCapturedStdout();
    EXPECT_NE(errs.find("[ERR][PARAM]redefine:PID_ROLL_P(9.000000)"), std::string::npos) << errs;
    EXPECT_NE(errs.find("[ERR][PARAM]param_set_var failed:(NOPE)"), std::string::npos) << errs;

    EXPECT_EQ(param_set_var("PID_ROLL_P", &bound), 1);
    EXPECT_EQ(bound, 0.25f);
    EXPECT_EQ(param_set("PID_ROLL_P", 0.5f), 1);
    EXPECT_EQ(bound, 0.5f);
    float v = 0;
    EXPECT_EQ(param_get("PID_ROLL_P", &v), 1);
    EXPECT_EQ(v, 0.5f);
    EXPECT_EQ(param_set("UNKNOWN", 1.0f), 0);
    EXPECT_EQ(param_get("PID_ROLL", &v), 0);  // a prefix is not the name
    EXPECT_EQ(param_get("PID_ROLL_PX", &v), 0);
}

// "count" is a built-in entry at index 0 that can be read but not set or bound. Parameters take
// indices 1 up to param_count(), so with three of them index 3 is the last and 4 is refused.
TEST_F(ParamStore, CountIsAnIndexAndCannotBeSet) {
    param_create("A", 2.0f);
    param_create("B", 3.0f);
    EXPECT_EQ(param_count(), 3);  // MOTOR__GROUP_NUM, A, B
    float v = 0;
    EXPECT_EQ(param_set("count", 100.0f), 0);
    EXPECT_EQ(param_set_var("count", &v), 0);
    EXPECT_EQ(param_calib_set("count", 7.0f), 0);
    EXPECT_EQ(param_get("count", &v), 1);
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(param_count(), 3);

    char name[PARAM_NAME_SIZE];
    EXPECT_EQ(param_get_by_index(0, name, &v), 1);
    EXPECT_STREQ(name, "count");
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(param_get_by_index(1, name, &v), 1);
    EXPECT_STREQ(name, "MOTOR__GROUP_NUM");
    EXPECT_EQ(param_get_by_index(param_count(), name, &v), 1);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(v, 3.0f);
    EXPECT_EQ(param_get_by_index(param_count() + 1, name, &v), 0);
    // A null name buffer is refused, even for a valid index.
    EXPECT_EQ(param_get_by_index(1, nullptr, &v), 0);
}

TEST_F(ParamStore, LongestNamesStayTerminated) {
    // 40 characters is the longest parameter name and 30 the longest calibration name. One
    // character more must not match the stored name, as it would if the lookup compared a cut
    // copy.
    std::string n40(40, 'N'), n41 = n40 + "X";
    EXPECT_EQ(param_create(n40.c_str(), 1.0f), 1);
    char name[PARAM_NAME_SIZE];
    float v;
    ASSERT_EQ(param_get_by_index(param_count(), name, &v), 1);
    EXPECT_EQ(std::string(name), n40);
    EXPECT_EQ(param_set(n40.c_str(), 2.0f), 1);
    EXPECT_EQ(param_set(n41.c_str(), 3.0f), 0);

    std::string c30(30, 'C');
    float var = 0;
    EXPECT_EQ(param_calib_create(c30.c_str(), 4.0f, &var), 1);
    EXPECT_EQ(var, 4.0f);
    EXPECT_EQ(param_calib_get(c30.c_str(), &v), 1);
    EXPECT_EQ(v, 4.0f);
    EXPECT_EQ(param_calib_get((c30 + "C").c_str(), &v), 0);
}

TEST_F(ParamStore, SaveWritesTheLinesAndFlushes) {
    param_create("PID_YAW_I", -0.5f);
    float acc = 0;
    param_calib_create("ACC_SCALE_X", 1.0f, &acc);
    param_calib_create("MAG_RADIUS", 468.0f, nullptr);
    EXPECT_EQ(param_save(), 1);
    EXPECT_EQ(param_calib_save(), 1);
    // Values are written with four decimals, and a blank comes before the line end.
    EXPECT_EQ(read("/netPrivate/param"), "MOTOR__GROUP_NUM 1.0000 \r\nPID_YAW_I -0.5000 \r\n");
    EXPECT_EQ(read("/netPrivate/param_calib"), "ACC_SCALE_X 1.0000 \r\nMAG_RADIUS 468.0000 \r\n");
    // The new content is written under this name first; after the rename it must be gone.
    EXPECT_FALSE(exists("/netPrivate/param.new"));
    // One flush for each of the two saves.
    ASSERT_EQ(coretest::spawned().size(), 2u);
    EXPECT_EQ(coretest::spawned()[0], "blockdev --flushbufs /dev/mtdblock4");
}

TEST_F(ParamStore, SaveReplacesTheFileWhole) {
    // A save never edits the old file in place: the new content arrives by
    // rename, so a reader (or a power cut) sees one file or the other.
    write("/netPrivate/param", std::string(5000, 'z'));
    struct stat before, after;
    ASSERT_EQ(stat(host("/netPrivate/param").c_str(), &before), 0);
    param_save();
    ASSERT_EQ(stat(host("/netPrivate/param").c_str(), &after), 0);
    // A file rewritten in place would keep its inode. Here old and new exist side by side until
    // the rename, so their numbers differ.
    EXPECT_NE(before.st_ino, after.st_ino);
    EXPECT_EQ(read("/netPrivate/param"), "MOTOR__GROUP_NUM 1.0000 \r\n");
}

TEST_F(ParamStore, MissingFileIsCreatedFromTheDefaults) {
    // The result 0 says that there was no file to load, although the call has just written one
    // from the defaults.
    EXPECT_EQ(param_load(), 0);
    EXPECT_EQ(read("/netPrivate/param"), "MOTOR__GROUP_NUM 1.0000 \r\n");
    param_calib_create("ACC_OFFSET_X", 0.0f, nullptr);
    EXPECT_EQ(param_calib_load(), 0);
    EXPECT_EQ(read("/netPrivate/param_calib"), "ACC_OFFSET_X 0.0000 \r\n");
}

TEST_F(ParamStore, LoadTable) {
    std::string n40(40, 'L'), c30(30, 'K');
    // `expect` is 9 where the line must be ignored, because the loop below creates both V and the
    // long name with that default.
    struct Case {
        std::string file;
        const char *name;  // null: the n40 name
        float expect;
    } cases[] = {
        {"MOTOR__GROUP_NUM 4.0000 \r\n", "MOTOR__GROUP_NUM", 4.0f},
        {"V -0.5000 \r\n", "V", -0.5f},
        {"V 1e2\n", "V", 100.0f},
        {"V 25E-1\n", "V", 2.5f},
        {"V -1.5e+1\n", "V", -15.0f},
        {"V .5\n", "V", 0.5f},
        {"V 7", "V", 9.0f},  // last line without newline
        {"V 3\nV 6", "V", 3.0f},
        {"\t  V\t\t8.25   \r\n", "V", 8.25f},
        {"V abc\n", "V", 9.0f},  // not a number
        {"V\n", "V", 9.0f},
        {"V 1.5abc\n", "V", 1.5f},  // the number's digits count
        {"UNKNOWN 1\nV 2\n", "V", 2.0f},
        {"count 55\n", "V", 9.0f},
        {n40 + " 12\n", nullptr, 12.0f},
        {n40 + "L 12\n", nullptr, 9.0f},                       // name token too long
        {"V 1" + std::string(39, '0') + "\n", "V", INFINITY},  // 40 digits
        {"V 1" + std::string(40, '0') + "\n", "V", 9.0f},      // 41: too long
        {"V 0." + std::string(38, '0') + "\n", "V", 0.0f},
        {"V 0e99999999999\n", "V", 0.0f},
        {"V 1e-99999999999\n", "V", 0.0f},
        {std::string("V 2\0 5\n", 7), "V", 2.0f},
        {"V 4\r\n\r\n\n   \nV\t\n", "V", 4.0f},
    };
    // A fresh store for each case, so a value loaded by one file cannot satisfy the next.
    for (auto &c : cases) {
        param_reset_all();
        param_store_init();
        const std::string name = c.name ? c.name : n40;
        param_create("V", 9.0f);
        param_create(n40.c_str(), 9.0f);
        float bound = 0;
        // Bound before the load, which shows that loading updates bound variables as well as the
        // store.
        param_set_var(name.c_str(), &bound);
        write("/netPrivate/param", c.file);
        EXPECT_EQ(param_load(), 1) << c.file;
        float v = 0;
        EXPECT_EQ(param_get(name.c_str(), &v), 1);
        EXPECT_EQ(v, c.expect) << "file: " << c.file;
        EXPECT_EQ(bound, c.expect) << "file: " << c.file;
        float n = 0;
        // Two created names and MOTOR__GROUP_NUM make 3. Unknown names must not add entries, and
        // "count 55" must not change the number.
        param_get("count", &n);
        EXPECT_EQ(n, 3.0f) << c.file;
    }
}

TEST_F(ParamStore, CalibrationTokensAreBoundedAt30) {
    std::string c30(30, 'K');
    float var = 0;
    param_calib_create(c30.c_str(), 1.0f, &var);
    param_calib_create("MAG_RADIUS", 468.0f, nullptr);
    // The name with 31 characters is dropped, so `var` stays at 2. A 1 with 29 zeros has 30
    // characters and is taken as 1e29; "500." with 27 fives has 31 and is ignored, so 1e29
    // remains.
    write("/netPrivate/param_calib", c30 + " 2\n" + c30 + "K 3\nMAG_RADIUS 1" +
                                         std::string(29, '0') + "\nMAG_RADIUS 500." +
                                         std::string(27, '5') + "\n");
    EXPECT_EQ(param_calib_load(), 1);
    EXPECT_EQ(var, 2.0f);
    float r = 0;
    param_calib_get("MAG_RADIUS", &r);
    EXPECT_EQ(r, 1e29f);
}

TEST(ParamNumber, ParsesTheFileGrammar) {
    // A number needs a digit and may start with a minus but not with a plus. "1e" has no exponent
    // digits and counts as 1, while 1e39 is beyond the float range and becomes infinity.
    struct Case {
        const char *text;
        int ok;
        float value;
    } cases[] = {
        {"0", 1, 0.0f},
        {"-0.5", 1, -0.5f},
        {"1e2", 1, 100.0f},
        {"1E+2", 1, 100.0f},
        {"100e-2", 1, 1.0f},
        {"3.14159", 1, 3.14159f},
        {"-", 0, 0.0f},
        {"", 0, 0.0f},
        {"e5", 0, 0.0f},
        {"nan", 0, 0.0f},
        {"+1", 0, 0.0f},
        {"1e", 1, 1.0f},
        {"1e39", 1, INFINITY},
        {"-1e39", 1, -INFINITY},
        {"123456789012345678901234567890", 1, 1.2345679e29f},
    };
    for (auto &c : cases) {
        // A preset that no case expects, so a parser that reports success without storing a value
        // is caught.
        float v = 12345.0f;
        EXPECT_EQ(param_parse_number(c.text, static_cast<int>(strlen(c.text)), &v), c.ok) << c.text;
        // After a refusal the value is not checked, so the test makes no promise about what is
        // left in it.
        if (c.ok) {
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
}

}  // namespace
