// The catalogue on plain folders of a temporary board root, with the clock
// the names are made from under the test's control.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/catalogue.h"
#include "test_root.h"

namespace {

time_t g_now;
time_t fake_now(void) {
    return g_now;
}

// 2022-03-28 16:37:58 UTC.
const time_t T0 = 1648485478;

void put(const std::string &board, size_t size = 1) {
    std::ofstream(test_root::path(board)) << std::string(size, 'x');
}

class Catalogue : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
        ASSERT_EQ(
            system(("rm -rf " + test_root::path("/mnt/photo") + " " + test_root::path("/mnt/video"))
                       .c_str()),
            0);
        catalogue_reset();
        ASSERT_EQ(user_folder_init(USER_FOLDER_PHOTO, FOLDER_PHOTO), 0);
        ASSERT_EQ(user_folder_init(USER_FOLDER_VIDEO, FOLDER_VIDEO), 0);
        ASSERT_EQ(user_folder_init(USER_FOLDER_PHOTO_THUMB, FOLDER_PHOTO_THUMB), 0);
        ASSERT_EQ(user_folder_init(USER_FOLDER_VIDEO_THUMB, FOLDER_VIDEO_THUMB), 0);
        ASSERT_EQ(user_folder_refresh(), 0);  // creates the folders
        catalogue_clock_set(fake_now);
    }
    void TearDown() override { catalogue_reset(); }

    // Generates a photo name at `t`; `keep` writes and lists the file.
    std::string next(time_t t, bool keep = true) {
        g_now = t;
        char path[128];
        if (user_file_name_generate(FOLDER_PHOTO, path) != 0) return "fail";
        if (keep) {
            FILE *f = user_file_open(path, "wb");
            EXPECT_NE(f, nullptr);
            EXPECT_EQ(user_file_close(path, f), 0);
        }
        return std::string(path).substr(strlen(USER_FOLDER_PHOTO));
    }

    std::vector<std::string> newest_first(const char *folder) {
        std::vector<file_node_t> nodes(32);
        int n = user_folder_file_list_get(folder, 0, 32, nodes.data());
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) names.push_back(nodes[i].name);
        return names;
    }
};

TEST_F(Catalogue, NamesFollowTheIdRules) {
    EXPECT_EQ(next(T0), "220328163758_00.jpg");
    EXPECT_EQ(next(T0), "220328163758_01.jpg");      // same second
    EXPECT_EQ(next(T0 + 1), "220328163759_00.jpg");  // next second
    EXPECT_EQ(next(T0 + 1), "220328163759_01.jpg");
    // The clock set back to a second whose names exist: they are skipped.
    EXPECT_EQ(next(T0), "220328163758_02.jpg");
    EXPECT_EQ(user_folder_file_number_get(USER_FOLDER_PHOTO), 5);
}

TEST_F(Catalogue, IdAfter99AndWithoutUnderscore) {
    put("/mnt/video/220328163758_99.mp4");
    ASSERT_EQ(user_folder_refresh(), 0);
    g_now = T0;
    char path[128];
    ASSERT_EQ(user_file_name_generate(FOLDER_VIDEO, path), 0);
    EXPECT_STREQ(path, "/mnt/video/220328163758_00.mp4");

    // The newest name has no '_': the date cannot be taken, so the id is
    // the last one + 1.
    put("/mnt/photo/220328163759.jpg");
    ASSERT_EQ(user_folder_refresh(), 0);
    EXPECT_EQ(next(T0 + 1, false), "220328163759_00.jpg");
    EXPECT_EQ(next(T0 + 1, false), "220328163759_01.jpg");
    EXPECT_EQ(next(T0 + 5, false), "220328163803_02.jpg");
}

TEST_F(Catalogue, ListsAreNewestFirstAndFiltered) {
    for (const char *name : {"220101000002_00.jpg", "220101000001_00.jpg", "220101000003_00.jpg",
                             "220101000004_00.mp4", "220101000005_00.JPG", "a.b.jpg", "noext"})
        put(std::string("/mnt/photo/") + name);
    mkdir(test_root::path("/mnt/photo/dir.jpg").c_str(), 0700);
    ASSERT_EQ(user_folder_refresh(), 0);
    EXPECT_EQ(newest_first(USER_FOLDER_PHOTO),
              (std::vector<std::string>{"220101000003_00.jpg", "220101000002_00.jpg",
                                        "220101000001_00.jpg", "dir.jpg"}));
    // A file added later goes into its place; deleting one that is already
    // gone drops its node.
    put("/mnt/photo/220101000002_05.jpg");
    ASSERT_EQ(user_file_list_update("/mnt/photo/220101000002_05.jpg"), 0);
    ASSERT_EQ(unlink(test_root::path("/mnt/photo/220101000001_00.jpg").c_str()), 0);
    EXPECT_EQ(user_file_delete("/mnt/photo/220101000001_00.jpg"), 0);
    EXPECT_EQ(user_file_delete("/mnt/photo/220101000003_00.jpg"), 0);
    EXPECT_EQ(newest_first(USER_FOLDER_PHOTO),
              (std::vector<std::string>{"220101000002_05.jpg", "220101000002_00.jpg", "dir.jpg"}));
    EXPECT_EQ(user_folder_file_number_get(USER_FOLDER_PHOTO), 3);
    // A file on the card but not listed: removed, and the caller told.
    put("/mnt/photo/220101000009_00.jpg");
    EXPECT_EQ(user_file_delete("/mnt/photo/220101000009_00.jpg"), -1);
    EXPECT_NE(access(test_root::path("/mnt/photo/220101000009_00.jpg").c_str(), F_OK), 0);
    rmdir(test_root::path("/mnt/photo/dir.jpg").c_str());
}

TEST_F(Catalogue, PagesAndBoundedReads) {
    for (int i = 0; i < 25; i++) {
        char name[64];
        snprintf(name, sizeof name, "/mnt/photo/thumb/2201010000%02d_00.jpg", i);
        put(name, 100 + i);
    }
    ASSERT_EQ(user_folder_refresh(), 0);
    std::vector<file_node_t> out(10);
    struct Case {
        int page, size, rc, got;
        const char *first;
    } cases[] = {{1, 10, 0, 10, "220101000024_00.jpg"},
                 {3, 10, 0, 5, "220101000004_00.jpg"},
                 {4, 10, -1, 10, nullptr},
                 {1, 25, -1, 25, nullptr},
                 {2, 7, 0, 7, "220101000017_00.jpg"}};
    for (const Case &c : cases) {
        int size = c.size;
        std::vector<file_node_t> buf(32);
        EXPECT_EQ(
            user_folder_file_list_page_get(USER_FOLDER_PHOTO_THUMB, c.page, &size, buf.data()),
            c.size == 25 ? 0 : c.rc)
            << c.page;
        if (c.first != nullptr) {
            EXPECT_EQ(size, c.got);
            EXPECT_STREQ(buf[0].name, c.first);
            EXPECT_EQ(buf[0].bsize, 100 + atoi(c.first + 10));
        }
    }
    char data[8] = {0};
    int len = 5;
    ASSERT_EQ(user_file_data_get("/mnt/photo/thumb/220101000000_00.jpg", &len, data), 0);
    EXPECT_EQ(len, 5);
    EXPECT_EQ(data[5], 0);  // the file is longer: the read stops at the length
}

}  // namespace
