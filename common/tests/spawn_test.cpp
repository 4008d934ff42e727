// Children start from an argument vector with a clean signal state and
// normal scheduling, and their end is reported in both of the usual ways.
#include "common/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

// Runs argv with its standard output captured.
std::string output_of(const char *const argv[], common::SpawnResult *r) {
    int fds[2];
    // Close-on-exec keeps the child from holding stray copies of either end. EXPECT is used
    // because ASSERT cannot return from a function with a result.
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    common::SpawnOptions opt;
    opt.stdout_fd = fds[1];
    pid_t pid = -1;
    const int rc = common::spawn_start(&pid, argv, &opt);
    // Our copy of the write end has to go before the read loop, which ends only when no writer is
    // left. Keeping it open would block read() forever.
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    // Waiting comes after the output is drained. A child that fills the pipe blocks until someone
    // reads, so waiting first could hang both sides.
    if (rc == 0) {
        *r = common::spawn_wait(pid);
    } else {
        r->error = rc;
    }
    return out;
}

TEST(Spawn, EndsReportedBothWays) {
    struct Case {
        const char *name;
        const char *script;
        int status;              // spawn_status
        int status_with_signal;  // spawn_status_with_signal
    };
    // The two status forms differ only for a child ended by a signal. The last script's shell
    // sends itself SIGTERM (15), so the plain form gives -1 and the other 128 + 15 = 143.
    const Case cases[] = {
        {"success", "exit 0", 0, 0},
        {"exit code", "exit 3", 3, 3},
        {"high exit code", "exit 255", 255, 255},
        {"killed", "kill -TERM $$", -1, 128 + SIGTERM},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const char *const argv[] = {"sh", "-c", c.script, nullptr};
        const common::SpawnResult r = common::spawn_run(argv);
        EXPECT_EQ(common::spawn_status(r), c.status);
        EXPECT_EQ(common::spawn_status_with_signal(r), c.status_with_signal);
    }
}

TEST(Spawn, NotStartedIsMinusOneWithErrno) {
    const char *const missing[] = {"no-such-tool-here", nullptr};
    common::SpawnResult r = common::spawn_run(missing);
#if defined(__arm__)
    // Under qemu-arm the failed exec shows as the child's exit 127.
    if (r.error == 0) {
        EXPECT_EQ(r.exit_code, 127);
    } else
#endif
    {
        EXPECT_EQ(r.error, ENOENT);
        EXPECT_EQ(common::spawn_status(r), -1);
        EXPECT_EQ(common::spawn_status_with_signal(r), -1);
    }

    // A vector with no program name and a null vector are both refused with EINVAL.
    const char *const empty[] = {nullptr};
    r = common::spawn_run(empty);
    EXPECT_EQ(r.error, EINVAL);
    EXPECT_EQ(common::spawn_status(r), -1);
    EXPECT_EQ(common::spawn_run(nullptr).error, EINVAL);
}

TEST(Spawn, ArgumentsReachTheChildUnread) {
    // An argument with shell syntax stays one argument.
    const char *const argv[] = {"printf", "%s|", "a b", "$(id)", ";x", nullptr};
    common::SpawnResult r;
    // printf repeats its format for each remaining argument, so three bars mean exactly three
    // arguments arrived. A shell in between would have split "a b" and run id.
    EXPECT_EQ(output_of(argv, &r), "a b|$(id)|;x|");
    EXPECT_EQ(common::spawn_status(r), 0);
}

TEST(Spawn, ChildHasEmptyMaskDefaultDispositionsAndNormalScheduling) {
    // Block and ignore signals and run at batch scheduling here; the child
    // must inherit none of it.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    struct sigaction ign = {}, old_int = {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    struct sched_param sp = {};
    // The switch may be refused, so its success is remembered and only a change that was made is
    // undone below.
    const bool batch = sched_setscheduler(0, SCHED_BATCH, &sp) == 0;

    // Each child reads its own state (a shell in between would show its own
    // masks, which it changes around each fork).
    const char *const status_argv[] = {"grep", "-E", "^(SigBlk|SigIgn):", "/proc/self/status",
                                       nullptr};
    const char *const sched_argv[] = {"chrt", "-p", "0", nullptr};
    common::SpawnResult r, rs;
    // The two children may run in either order, but the text is always joined with the signal
    // lines first.
    const std::string out = output_of(status_argv, &r) + output_of(sched_argv, &rs);

    // Our own state is put back before any check of the results, since a failing ASSERT leaves the
    // test at once and would leak the mask and ignored SIGINT into later tests.
    if (batch) sched_setscheduler(0, SCHED_OTHER, &sp);
    sigaction(SIGINT, &old_int, nullptr);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    EXPECT_EQ(common::spawn_status(r), 0) << out;
    EXPECT_EQ(common::spawn_status(rs), 0) << out;
    EXPECT_NE(out.find("SigBlk:\t0000000000000000"), std::string::npos) << out;
    const size_t ign_at = out.find("SigIgn:\t");
    ASSERT_NE(ign_at, std::string::npos) << out;
    // The label "SigIgn:" and its tab are 8 characters, so parsing starts at the hex digits.
    const unsigned long long ignored = strtoull(out.c_str() + ign_at + 8, nullptr, 16);
    // Signal n is bit n - 1 of the mask, so SIGINT (2) is bit 1, value 0x2.
    EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << out;
    EXPECT_NE(out.find("SCHED_OTHER"), std::string::npos) << out;
}

TEST(Spawn, StderrRedirected) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    common::SpawnOptions opt;
    opt.stderr_fd = fds[1];
    const char *const argv[] = {"sh", "-c", "echo oops >&2", nullptr};
    const common::SpawnResult r = common::spawn_run(argv, &opt);
    // With the last writer closed, a child that wrote nothing makes read() return 0 and fail the
    // check instead of blocking.
    close(fds[1]);
    char buf[16] = {};
    // "oops" and its newline are 5 bytes. Reading one byte less than the zeroed buffer keeps the
    // text terminated.
    EXPECT_EQ(read(fds[0], buf, sizeof buf - 1), 5);
    close(fds[0]);
    EXPECT_STREQ(buf, "oops\n");
    EXPECT_EQ(common::spawn_status(r), 0);
}

}  // namespace

namespace {

TEST(Spawn, GivenEnvironmentReplacesOurs) {
    // Set in this process so that an inherited environment would show up in the child's output as
    // 1 instead of "unset".
    setenv("SPAWN_TEST_OURS", "1", 1);
    char path[] = "PATH=/usr/bin:/bin";
    char mine[] = "SPAWN_TEST_MINE=yes";
    // The list ends with a null pointer, and its strings are writable arrays because the element
    // type is char *, not const char *.
    char *const env[] = {path, mine, nullptr};
    common::SpawnOptions opt;
    opt.env = env;
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    opt.stdout_fd = fds[1];
    const char *const argv[] = {"sh", "-c", "echo \"$SPAWN_TEST_MINE:${SPAWN_TEST_OURS:-unset}\"",
                                nullptr};
    const common::SpawnResult r = common::spawn_run(argv, &opt);
    close(fds[1]);
    char buf[64] = {};
    EXPECT_GT(read(fds[0], buf, sizeof buf - 1), 0);
    close(fds[0]);
    unsetenv("SPAWN_TEST_OURS");
    EXPECT_EQ(common::spawn_status(r), 0);
    EXPECT_STREQ(buf, "yes:unset\n");
}

}  // namespace
