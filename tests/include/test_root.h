// Gives a test binary its own temporary board root (DRONE_ROOT) before any
// test runs, with a "dev" folder for camera nodes, removed at the end.
#pragma once

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace test_root {

class Root : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/drone-test-XXXXXX";
        const char *dir = mkdtemp(tmpl);
        ASSERT_NE(dir, nullptr);
        path_ = dir;
        setenv("DRONE_ROOT", dir, 1);
        for (const char *sub : {"/dev", "/tmp", "/mnt", "/netPrivate"})
            ASSERT_EQ(system(("mkdir -p " + path_ + sub).c_str()), 0);
    }
    void TearDown() override {
        if (!path_.empty()) (void)!system(("rm -rf " + path_).c_str());
    }
    static std::string path(const std::string &board) { return instance()->path_ + board; }
    static Root *instance() {
        static Root *root = static_cast<Root *>(::testing::AddGlobalTestEnvironment(new Root));
        return root;
    }

  private:
    std::string path_;
};

// Registers the environment when the test binary starts.
inline const bool registered = (Root::instance(), true);

inline std::string path(const std::string &board) {
    return Root::path(board);
}

}  // namespace test_root
