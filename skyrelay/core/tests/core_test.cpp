// Unit tests of the service's spine: actions, event ring and loop, message
// queues, the spawn helper and the log mask.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/action.h"
#include "core/cmd_server.h"
#include "core/msg_queue.h"
#include "core/sys_event.h"
#include "core/sys_hooks.h"
#include "core/sys_spawn.h"

namespace {

std::vector<std::string> g_calls;

int rec_exit(action_obj_t *a, void *) {
    g_calls.push_back(std::string(a->name) + " exit");
    // 7 here and 3 in rec_run differ from each other and from the 0 of an empty slot, so a
    // passed-through result can be recognised.
    return 7;
}
int rec_run(action_obj_t *a, int arg) {
    g_calls.push_back(std::string(a->name) + " run " + std::to_string(arg));
    return 3;
}
void hook_close(void) {
    g_calls.push_back("close request");
}
int hook_cam_stop(void) {
    g_calls.push_back("camera stop");
    return 0;
}
int hook_cam_start(void) {
    g_calls.push_back("camera start");
    return 0;
}

// The three actions differ in their filled slots: this one can run and exit, the photos only run,
// the algorithm only exit. The null slots exercise the defaults.
action_obj_t g_recorder = {"action recorder", rec_run, nullptr, rec_exit,
                           nullptr,           nullptr, nullptr, nullptr};
action_obj_t g_photos = {
    "action take photos", rec_run, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
action_obj_t g_algo = {
    "action image algorithm", nullptr, nullptr, rec_exit, nullptr, nullptr, nullptr, nullptr};

// A file that does not exist gives an empty string; the event loop test relies on this for events
// that start no tool.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace

TEST(Action, FindIsExactAndKeepsOrder) {
    action_list_reset();
    ASSERT_EQ(action_register(&g_recorder), 0);
    ASSERT_EQ(action_register(&g_photos), 0);
    EXPECT_EQ(action_find("action recorder"), &g_recorder);
    EXPECT_EQ(action_find("action take photos"), &g_photos);
    // Neither a different case nor a mere prefix of the name may match.
    EXPECT_EQ(action_find("Action Recorder"), nullptr);
    EXPECT_EQ(action_find("action recorde"), nullptr);
    // The list is linked through the objects themselves, in the order of registration.
    EXPECT_EQ(g_recorder.next, &g_photos);
    EXPECT_EQ(g_photos.next, nullptr);
    // The list outlives the test, so it is emptied for the tests that follow.
    action_list_reset();
}

TEST(Action, AbsentActionAndEmptySlots) {
    g_calls.clear();
    testing::internal::CaptureStdout();
    EXPECT_EQ(action_run(nullptr, 1), 0);
    EXPECT_EQ(action_run_asyn(nullptr, nullptr, 1), 0);
    EXPECT_EQ(action_run_exit(nullptr, nullptr), 0);
    EXPECT_EQ(action_get_event(nullptr, 0, 0), -1);
    EXPECT_EQ(action_put_event(nullptr, 0, 0), -1);
    int state = 0;
    EXPECT_EQ(action_get_state(nullptr, &state, 0), -1);
    std::string out = testing::internal::GetCapturedStdout();
    for (const char *op : {"action_run", "action_run_asyn", "action_run_exit", "action_get_event",
                           "action_put_event", "action_get_state"})
        EXPECT_NE(out.find(std::string(op) + ":invalid action obj pointer\r\n"), std::string::npos)
            << op;

    // Empty slots: 0 for run/run_asyn/run_exit, -1 for the others.
    EXPECT_EQ(action_run_exit(&g_photos, nullptr), 0);
    EXPECT_EQ(action_run_asyn(&g_photos, nullptr, 0), 0);
    EXPECT_EQ(action_get_state(&g_photos, &state, 0), -1);
    EXPECT_EQ(action_get_event(&g_photos, 0, 0), -1);
    EXPECT_TRUE(g_calls.empty());
    // A filled slot passes its arguments and result through.
    EXPECT_EQ(action_run(&g_photos, 5), 3);
    EXPECT_EQ(action_run_exit(&g_recorder, nullptr), 7);
    EXPECT_EQ(g_calls,
              (std::vector<std::string>{"action take photos run 5", "action recorder exit"}));
}

TEST(MsgQueue, CapacityFullAndCount) {
    // Room for three items. The second argument 1 makes a get on an empty queue return at once,
    // while 0 makes it wait.
    msg_queue_t *q = msg_queue_create(3, 1);
    ASSERT_NE(q, nullptr);
    int items[4] = {1, 2, 3, 4};
    for (int i = 0; i < 3; i++) EXPECT_EQ(msg_queue_put(q, &items[i]), 0);
    // All three places are usable; a ring that keeps one free to tell full from empty would have
    // refused the third put.
    EXPECT_EQ(msg_queue_is_full(q), 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_queue_put(q, &items[3]), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "msg_queue_put:msg queue is full!!!\r\n");
    EXPECT_EQ(msg_queue_get_used_count(q), 3);
    // First in, first out, across the wrap of the ring.
    EXPECT_EQ(msg_queue_get(q), &items[0]);
    EXPECT_EQ(msg_queue_put(q, &items[3]), 0);
    EXPECT_EQ(msg_queue_get(q), &items[1]);
    EXPECT_EQ(msg_queue_get(q), &items[2]);
    EXPECT_EQ(msg_queue_get(q), &items[3]);
    EXPECT_EQ(msg_queue_get(q), nullptr);
    EXPECT_EQ(msg_queue_is_empty(q), 1);
    EXPECT_EQ(msg_queue_get_used_count(q), 0);
    EXPECT_EQ(msg_queue_destory(q), 0);
}

TEST(MsgQueue, NoQueueGivesParamError) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(msg_queue_put(nullptr, nullptr), -1);
    EXPECT_EQ(msg_queue_get(nullptr), nullptr);
    // Neither 0 nor 1, so a caller that only tests for non-zero takes a missing queue for an empty
    // one.
    EXPECT_EQ(msg_queue_is_empty(nullptr), -1);
    EXPECT_EQ(msg_queue_flush(nullptr), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out,
              "msg_queue_put:param error\r\nmsg_queue_get:param error\r\n"
              "msg_queue_is_empty:param error\r\nmsg_queue_flush:param error\r\n");
}

TEST(MsgQueue, FlushEmptiesAndResetsTheCount) {
    msg_queue_t *q = msg_queue_create(4, 1);
    int a = 1, b = 2;
    msg_queue_put(q, &a);
    msg_queue_put(q, &b);
    // Flushing drops the pointers without releasing what they point to; a and b are locals of this
    // test.
    EXPECT_EQ(msg_queue_flush(q), 0);
    EXPECT_EQ(msg_queue_is_empty(q), 1);
    EXPECT_EQ(msg_queue_get_used_count(q), 0);
    EXPECT_EQ(msg_queue_get(q), nullptr);
    // The count restarts from zero: one put gives exactly one get.
    msg_queue_put(q, &a);
    EXPECT_EQ(msg_queue_get(q), &a);
    EXPECT_EQ(msg_queue_get(q), nullptr);
    msg_queue_destory(q);
}

// The delay gives the main thread time to block in its get first. The item is static because its
// address is used after this function has returned.
static void *put_later(void *arg) {
    usleep(100 * 1000);
    static int item = 42;
    msg_queue_put(static_cast<msg_queue_t *>(arg), &item);
    return nullptr;
}

TEST(MsgQueue, BlockingGetWaitsForAnItem) {
    msg_queue_t *q = msg_queue_create(2, 0);
    pthread_t t;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    ASSERT_EQ(pthread_create(&t, nullptr, put_later, q), 0);
    void *got = msg_queue_get(q);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    pthread_join(t, nullptr);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*static_cast<int *>(got), 42);
    // The nanosecond part may be negative and the seconds make up for it: from 1.95 s to 2.05 s
    // gives 1 - 0.9 = 0.1.
    double waited = (double)(t1.tv_sec - t0.tv_sec) + (double)(t1.tv_nsec - t0.tv_nsec) / 1e9;
    // Half of the 100 ms delay is enough to show that the get really waited.
    EXPECT_GE(waited, 0.05);
    // Switched to non-blocking, an empty queue answers at once.
    msg_queue_type_set(q, 1);
    EXPECT_EQ(msg_queue_get(q), nullptr);
    msg_queue_destory(q);
}

TEST(EventRing, FullRingDropsNewEventsButKeepsTermination) {
    // The ring is shared by the whole process, so events left by another test must go first.
    sys_event_reset();
    for (int i = 0; i < 4; i++) {
        // param1 carries the posting order, which the loop further down checks.
        sys_event_t ev = {EVENT_RECORD_STOP, i, 0};
        EXPECT_EQ(sys_event_post(&ev), 0);
    }
    testing::internal::CaptureStdout();
    sys_event_t extra = {EVENT_CLIENT_GONE, 0, 0};
    // Four ordinary events fill the ring, and the fifth is refused. The termination posted next
    // still finds room, which makes the count 5.
    EXPECT_EQ(sys_event_post(&extra), -1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("sys_event_post:event ring is full, event 10 dropped"), std::string::npos);
    sys_event_t term = {EVENT_TERMINATE, 0, 0};
    EXPECT_EQ(sys_event_post(&term), 0);
    EXPECT_EQ(sys_event_count(), 5);
    // What the ring held comes out in order, then the termination.
    for (int i = 0; i < 4; i++) {
        sys_event_t ev;
        ASSERT_EQ(sys_event_timedwait(&ev, 100), 0);
        EXPECT_EQ(ev.type, EVENT_RECORD_STOP);
        EXPECT_EQ(ev.param1, i);
    }
    sys_event_t ev;
    ASSERT_EQ(sys_event_timedwait(&ev, 100), 0);
    EXPECT_EQ(ev.type, EVENT_TERMINATE);
    // With the ring empty again, the wait runs out and reports -1.
    EXPECT_EQ(sys_event_timedwait(&ev, 50), -1);
}

static void *post_later(void *) {
    usleep(50 * 1000);
    sys_event_t ev = {EVENT_CAMERA_RESTART, 1, 2};
    sys_event_post(&ev);
    return nullptr;
}

TEST(EventRing, WaiterWakesOnPost) {
    sys_event_reset();
    pthread_t t;
    ASSERT_EQ(pthread_create(&t, nullptr, post_later, nullptr), 0);
    // Zeroed first, so the values checked below can only come from the wait.
    sys_event_t ev = {};
    EXPECT_EQ(sys_event_wait(&ev), 0);
    pthread_join(t, nullptr);
    EXPECT_EQ(ev.type, EVENT_CAMERA_RESTART);
    EXPECT_EQ(ev.param1, 1);
    EXPECT_EQ(ev.param2, 2);
}

// The loop's reactions, with recording stand-ins for the actions, the live
// stream, the camera and hostapd_cli.
class EventLoop : public testing::Test {
  protected:
    // Puts a scratch folder with a fake hostapd_cli in front of PATH, so that the lookup by name
    // finds the script and not a real tool. The hooks and actions are replaced by the recorders
    // above.
    void SetUp() override {
        char tmpl[] = "/tmp/skyrelay-core-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The script appends its own command line to `calls`. Since $0 is the full path, sed
        // removes everything up to the last slash, leaving for example "hostapd_cli -i wlan0
        // disable".
        std::ofstream(dir_ + "/hostapd_cli")
            << "#!/bin/sh\necho \"$0 $*\" | sed 's|.*/||' >> " << dir_ << "/calls\n";
        // Without the execute bit the script could not be started.
        chmod((dir_ + "/hostapd_cli").c_str(), 0755);
        const char *path = getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned.
        old_path_ = path != nullptr ? path : "/usr/bin:/bin";
        setenv("PATH", (dir_ + ":" + old_path_).c_str(), 1);
        action_list_reset();
        action_register(&g_recorder);
        action_register(&g_photos);
        action_register(&g_algo);
        sys_hooks()->live_close_request = hook_close;
        sys_hooks()->live_camera_stop = hook_cam_stop;
        sys_hooks()->live_camera_start = hook_cam_start;
        g_calls.clear();
    }
    // PATH, the hooks and the action list belong to the whole process, so they are put back for
    // later tests.
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        *sys_hooks() = sys_hooks_t{};
        action_list_reset();
        std::string cmd = "rm -rf " + dir_;
        EXPECT_EQ(system(cmd.c_str()), 0);
    }
    std::string dir_, old_path_;
};

TEST_F(EventLoop, EachEventTypeRunsItsSteps) {
    // `result` is what sys_event_handle returns; in this table only the termination gives 1.
    // `tool` is the expected content of the script's `calls` file.
    struct Case {
        int type;
        int result;
        std::vector<std::string> calls;
        std::string tool;
    };
    // The order inside `calls` matters: the image algorithm has to exit before the camera stops.
    // Types 7 and 14 have no reaction and must return 0 without calling anything.
    const Case cases[] = {
        {EVENT_RECORD_STOP, 0, {"action recorder exit"}, ""},
        {EVENT_CAMERA_RESTART,
         0,
         {"action image algorithm exit", "camera stop", "camera start"},
         ""},
        {EVENT_CLIENT_GONE,
         0,
         {"close request", "action recorder exit", "action image algorithm exit"},
         ""},
        {EVENT_TERMINATE, 1, {"action recorder exit", "action image algorithm exit"}, ""},
        {EVENT_LOW_POWER_ENTER,
         0,
         {"close request", "action recorder exit", "action image algorithm exit", "camera stop"},
         "hostapd_cli -i wlan0 disable\n"},
        {EVENT_LOW_POWER_EXIT, 0, {"camera start"}, "hostapd_cli -i wlan0 enable\n"},
        {7, 0, {}, ""},
        {14, 0, {}, ""},
    };
    for (const Case &c : cases) {
        g_calls.clear();
        // The script appends, so lines of the previous case must go. After the unlink, a case that
        // starts no tool reads back as empty.
        unlink((dir_ + "/calls").c_str());
        sys_event_t ev = {c.type, 0, 0};
        testing::internal::CaptureStdout();
        EXPECT_EQ(sys_event_handle(&ev), c.result) << c.type;
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(g_calls, c.calls) << c.type;
        // Tool runs and hook calls are recorded separately, so their order relative to each other
        // is not checked.
        EXPECT_EQ(read_file(dir_ + "/calls"), c.tool) << c.type;
        if (c.type == EVENT_LOW_POWER_ENTER) {
            EXPECT_NE(out.find("system enter low power mode..."), std::string::npos);
        }
    }
}

TEST(Spawn, ChildGetsEmptyMaskAndExitStatus) {
    sigset_t set, old;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGUSR2);
    // A blocked mask normally passes through fork and exec, so blocking two signals here shows
    // that the child's mask is really cleared.
    pthread_sigmask(SIG_BLOCK, &set, &old);
    char tmpl[] = "/tmp/skyrelay-spawn-XXXXXX";
    int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    // Only the unique name is needed; the shell's redirection writes the file.
    close(fd);
    // /proc/self is read by grep, which inherits its mask from the spawned shell. The SigIgn line
    // is not checked but appears in the failure message.
    std::string script = std::string("grep -E '^Sig(Blk|Ign)' /proc/self/status > ") + tmpl;
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    EXPECT_EQ(sys_spawn(argv), 0);
    // Restored before the checks, so that the rest of the test and later tests run with the old
    // mask.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::string status = read_file(tmpl);
    unlink(tmpl);
    // Sixteen zero digits are a 64-bit mask with no signal blocked.
    EXPECT_NE(status.find("SigBlk:\t0000000000000000"), std::string::npos) << status;

    const char *fails[] = {"sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(sys_spawn(fails), 3);
    const char *killed[] = {"sh", "-c", "kill -9 $$", nullptr};
    // $$ is the shell's own process id, so the direct child dies from signal 9 and the result is
    // 137.
    EXPECT_EQ(sys_spawn(killed), 128 + 9);
    const char *missing[] = {"no-such-tool-here", nullptr};
    testing::internal::CaptureStdout();
    // A tool that is not found gives -1, not the 127 a shell would report, so it cannot be
    // confused with an exit status.
    EXPECT_EQ(sys_spawn(missing), -1);
    testing::internal::GetCapturedStdout();
    // Arguments are data, never shell text.
    const char *echo[] = {"sh", "-c", "test \"$1\" = 'a;b $(x)'", "sh", "a;b $(x)", nullptr};
    // After the script, sh -c takes the next argument as $0 and the one after it as $1. Exit
    // status 0 means that the semicolon and the $(x) arrived unchanged.
    EXPECT_EQ(sys_spawn(echo), 0);
}

TEST(LogMask, PassphraseValuesAreHidden) {
    struct Case {
        const char *in;
        const char *out;
    };
    // The mask is eight asterisks whatever the length of the value, even for an empty one, so the
    // log does not give the length away. An escaped quote does not end the value: the text x\"y is
    // masked as a whole.
    const Case cases[] = {
        {"{\"CMD\":68,\"PARAM\":{\"ssid\":\"a\",\"phrase\":\"hunter22\"}}",
         "{\"CMD\":68,\"PARAM\":{\"ssid\":\"a\",\"phrase\":\"********\"}}"},
        {"{ \"pass_phrase\": \"x\\\"y\" }", "{ \"pass_phrase\": \"********\" }"},
        {"{\"wpa_passphrase\" : \"\"}", "{\"wpa_passphrase\" : \"********\"}"},
        // A value that merely reads "phrase" is not a key; numbers stay.
        {"{\"ssid\":\"phrase\",\"phrase\":5}", "{\"ssid\":\"phrase\",\"phrase\":5}"},
        {"{\"CMD\":0}", "{\"CMD\":0}"},
        // Unterminated text is copied as it is, never read past its end.
        {"{\"phrase\":\"abc", "{\"phrase\":\"********\""},
    };
    for (const Case &c : cases) {
        char out[256];
        cmd_log_mask(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.out) << c.in;
    }
    char small[8];
    cmd_log_mask("{\"CMD\":12345}", small, sizeof small);
    // The output is cut to fit: seven characters and the terminating zero fill the eight bytes.
    EXPECT_STREQ(small, "{\"CMD\":");
}
