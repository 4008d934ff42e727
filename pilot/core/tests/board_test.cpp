/*
 * Checks how board paths get their root prefix and how board_spawn starts child processes. The
 * spawn test calls it from a real-time thread with a blocked signal, and lets the child report its
 * own scheduling and signal mask through a temporary file.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/board.h"

namespace {

TEST(BoardPath, PrefixesTheRootOnlyWhenSet) {
    BoardPath bp;
    unsetenv("DRONE_ROOT");
    EXPECT_STREQ(board_path(bp, "/dev/ttyS0"), "/dev/ttyS0");
    setenv("DRONE_ROOT", "/tmp/r", 1);
    EXPECT_STREQ(board_path(bp, "/netPrivate/param"), "/tmp/r/netPrivate/param");
    // A root of BOARD_PATH_MAX characters leaves no room for the path itself, which must give an
    // empty string.
    std::string huge(BOARD_PATH_MAX, 'x');
    setenv("DRONE_ROOT", huge.c_str(), 1);
    EXPECT_STREQ(board_path(bp, "/tmp/pilot_id"), "");  // never a cut path
    unsetenv("DRONE_ROOT");
}

struct SpawnResult {
    int rc;
    std::string report;
};

// Thread body: blocks SIGUSR1 so that an inherited mask would show up as non-zero, then spawns a
// shell that writes its policy and mask to the file. Exit code 7 shows that the child's status
// comes back to the caller.
void *spawn_from_realtime(void *arg) {
    auto *r = static_cast<SpawnResult *>(arg);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
    char out[] = "/tmp/pilot-board-test-XXXXXX";
    int fd = mkstemp(out);
    if (fd >= 0) close(fd);
    std::string cmd = std::string("chrt -p $$ > ") + out + "; grep SigBlk /proc/self/status >> " +
                      out + "; exit 7";
    const char *const argv[] = {"sh", "-c", cmd.c_str(), nullptr};
    r->rc = board_spawn(argv);
    std::ifstream f(out);
    std::stringstream ss;
    ss << f.rdbuf();
    r->report = ss.str();
    unlink(out);
    return nullptr;
}

TEST(BoardSpawn, ChildrenGetNormalSchedulingAndNoBlockedSignals) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // Without explicit scheduling the thread would inherit the creator's policy, and the FIFO
    // settings below would have no effect.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_FIFO);
    struct sched_param sp = {};
    sp.sched_priority = 99;
    pthread_attr_setschedparam(&attr, &sp);
    SpawnResult r{-100, ""};
    pthread_t t;
    int rc = pthread_create(&t, &attr, spawn_from_realtime, &r);
    pthread_attr_destroy(&attr);
    // Creating a FIFO thread needs a privilege that many hosts do not grant, so a refusal skips
    // the test instead of failing it.
    if (rc != 0) GTEST_SKIP() << "no real-time scheduling here";
    pthread_join(t, nullptr);
    EXPECT_EQ(r.rc, 7);
    EXPECT_NE(r.report.find("SCHED_OTHER"), std::string::npos) << r.report;
    EXPECT_NE(r.report.find("SigBlk:\t0000000000000000"), std::string::npos) << r.report;

    const char *const missing[] = {"no-such-tool-for-pilot", nullptr};
    // -1 where the C library reports the failed exec; 127 from the child
    // where it cannot (qemu's emulated vfork).
    int missing_rc = board_spawn(missing);
    EXPECT_TRUE(missing_rc == -1 || missing_rc == 127) << missing_rc;
}

}  // namespace
