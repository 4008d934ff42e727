// Shared fixture pieces of the core unit tests: a temporary board root and
// a spawn hook that records tool calls instead of running them.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/board.h"

namespace coretest {

// The static local is built on first use, and because the function is inline every file of one
// test program shares the same list.
inline std::vector<std::string> &spawned() {
    static std::vector<std::string> calls;
    return calls;
}

// Joins the arguments with single spaces, so {"rm", "-f", "x", nullptr} is recorded as "rm -f x".
// The null entry ends the loop and must be there.
inline int record_spawn(const char *const argv[]) {
    std::string line;
    for (int i = 0; argv[i]; i++) line += (i ? " " : "") + std::string(argv[i]);
    spawned().push_back(line);
    return 0;
}

class BoardRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/pilot-core-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        for (const char *d : {"/dev", "/netPrivate", "/tmp"})
            ASSERT_EQ(system(("mkdir -p " + root_ + d).c_str()), 0);
        setenv("DRONE_ROOT", root_.c_str(), 1);
        spawned().clear();
        board_set_spawn_hook(record_spawn);
    }
    void TearDown() override {
        // Hook and variable belong to the whole process; left set, they would leak into the next
        // test.
        board_set_spawn_hook(nullptr);
        unsetenv("DRONE_ROOT");
        if (system(("rm -rf " + root_).c_str()) != 0) ADD_FAILURE() << "cleanup";
    }
    std::string host(const std::string &board) const { return root_ + board; }
    // A missing file reads as an empty string; exists() tells the two apart.
    std::string read(const std::string &board) const {
        std::ifstream f(host(board), std::ios::binary);
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    bool exists(const std::string &board) const { return std::ifstream(host(board)).good(); }
    void write(const std::string &board, const std::string &data) const {
        std::ofstream f(host(board), std::ios::binary);
        f << data;
    }
    std::string root_;
};

}  // namespace coretest
