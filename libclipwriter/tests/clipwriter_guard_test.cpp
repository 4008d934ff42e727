// The recording API's guards: calls out of order, bad arguments and a
// failing recorder give their documented results and never hang.
#include <clipwriter/video_encode.h>
#include <gtest/gtest.h>
#include <platform/phys_mem.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "test_root.h"

namespace {

// A blocking ready queue and an empty queue of four records.
std::mutex g_m;
// Both queues share this condition variable and the wake counter. Hence notify_all: notify_one
// could pick a thread waiting on the other queue and leave the right one asleep.
std::condition_variable g_cv;
std::deque<video_encode_packet_t *> g_empty_q, g_ready_q;
int g_wakes = 0;
video_encode_packet_t g_recs[4];

// Blocks until q has a record or a wake is pending. Records go first, so null comes back only from
// an empty queue, and each null uses up one wake.
video_encode_packet_t *take(std::deque<video_encode_packet_t *> &q) {
    std::unique_lock<std::mutex> g(g_m);
    g_cv.wait(g, [&] { return !q.empty() || g_wakes > 0; });
    if (q.empty()) {
        g_wakes--;
        return nullptr;
    }
    video_encode_packet_t *p = q.front();
    q.pop_front();
    return p;
}
// Has no size limit and does not fail, as only the four records of g_recs circulate.
int give(std::deque<video_encode_packet_t *> &q, video_encode_packet_t *p) {
    std::lock_guard<std::mutex> g(g_m);
    q.push_back(p);
    g_cv.notify_all();
    return 0;
}
video_encode_packet_t *get_empty() {
    return take(g_empty_q);
}
int put_empty(video_encode_packet_t *p) {
    return give(g_empty_q, p);
}
video_encode_packet_t *get_ready() {
    return take(g_ready_q);
}
int put_ready(video_encode_packet_t *p) {
    return give(g_ready_q, p);
}
void wake_all(int) {
    std::lock_guard<std::mutex> g(g_m);
    // Two, because the counter is shared: one wake for a reader of each queue. Wakes nobody used
    // are cleared by the next SetUp.
    g_wakes += 2;
    g_cv.notify_all();
}
int online(video_encode_packet_t *) {
    return 1;
}
// Every request but the duration gets 0, which is a null path when a new file name is asked for.
intptr_t callback(int type, const char *) {
    return type == VIDEO_ENCODE_CB_DURATION ? 900 : 0;
}

// Gives each test a valid 160x96 configuration that it can spoil one field at a time. The library
// holds one recording at a time, so whatever a test leaves open must be closed before the next
// one.
class Guard : public ::testing::Test {
  protected:
    // Runs before each test and again between the cases of InitRefusals, so it has to undo
    // everything. Without the clears, a second run would queue the same records twice.
    void SetUp() override {
        std::lock_guard<std::mutex> g(g_m);
        g_empty_q.clear();
        g_ready_q.clear();
        g_wakes = 0;
        for (auto &r : g_recs) {
            r = video_encode_packet_t{};
            g_empty_q.push_back(&r);
        }
        video = video_encode_video_config_t{};
        video.codec = VIDEO_ENCODE_CODEC_H264;
        video.frame_rate = 30;
        video.bitrate = 1000000;
        video.width = video.src_width = 160;
        video.height = video.src_height = 96;
        video.phy_buf = 1;
        video.get_empty = get_empty;
        video.put_empty = put_empty;
        cfg = video_encode_config_t{};
        cfg.video = &video;
        cfg.get_ready = get_ready;
        cfg.put_ready = put_ready;
        cfg.wake_all = wake_all;
        cfg.device_online = online;
        cfg.callback = callback;
        path = test_root::path("/mnt/guard.mp4");
    }
    // The result is ignored: after a test that has already closed its recording, this call just
    // returns -1.
    void TearDown() override { video_encode_uninit(); }

    static std::string out(const std::function<void()> &fn) {
        testing::internal::CaptureStdout();
        fn();
        // printf text may still sit in the stdio buffer; without the flush it could be missing
        // from the captured string.
        fflush(stdout);
        return testing::internal::GetCapturedStdout();
    }

    video_encode_video_config_t video{};
    video_encode_config_t cfg{};
    std::string path;
};

TEST_F(Guard, CallsWithoutARecordingFail) {
    char buf[32];
    std::string text = out([&] {
        EXPECT_EQ(video_encode_uninit(), -1);
        EXPECT_EQ(video_encode_write_yuv(0x40000000u, 0, 0), -1);
        EXPECT_EQ(video_encode_get_encoding_time(), -1);
        EXPECT_EQ(video_encode_get_encoding_path(buf, sizeof buf), -1);
        EXPECT_EQ(video_encode_set_frame_rate(25), -1);
    });
    EXPECT_NE(text.find("video_encode_uninit:video encoder may be not initialized"),
              std::string::npos)
        << text;
    // buf is never initialised by the test, so the terminator must have been written by the failed
    // call itself.
    EXPECT_EQ(buf[0], '\0');
}

TEST_F(Guard, InitRefusals) {
    // The 128 letters follow a prefix, so the path is over 128 bytes whatever the test root is.
    std::string long_path = test_root::path("/mnt/") + std::string(128, 'a');
    std::string missing = test_root::path("/mnt/no/such/folder/x.mp4");
    struct Case {
        const char *name;
        // The lambdas hold references to the fixture, so a field is spoiled when the case runs,
        // not when the table is built.
        std::function<int()> call;
    } cases[] = {
        {"null config", [&] { return video_encode_init(nullptr, path.c_str()); }},
        {"no stream",
         [&] {
             cfg.video = nullptr;
             return video_encode_init(&cfg, path.c_str());
         }},
        {"null path", [&] { return video_encode_init(&cfg, nullptr); }},
        {"128-byte path", [&] { return video_encode_init(&cfg, long_path.c_str()); }},
        {"no ready queue",
         [&] {
             cfg.get_ready = nullptr;
             return video_encode_init(&cfg, path.c_str());
         }},
        {"rate 0",
         [&] {
             video.frame_rate = 0;
             return video_encode_init(&cfg, path.c_str());
         }},
        {"rate -30",
         [&] {
             video.frame_rate = -30;
             return video_encode_init(&cfg, path.c_str());
         }},
        {"first file cannot be created", [&] { return video_encode_init(&cfg, missing.c_str()); }},
    };
    for (Case &c : cases) {
        // Restores the fields spoiled by the previous case, so each refusal has a single cause.
        SetUp();
        EXPECT_EQ(c.call(), -1) << c.name;
        EXPECT_EQ(video_encode_uninit(), -1) << c.name << ": nothing may be left initialised";
    }
    SetUp();
    // A normal init must still work after all the refusals. The second init is refused without
    // disturbing the first, which is why uninit then returns 0.
    ASSERT_EQ(video_encode_init(&cfg, path.c_str()), 0);
    EXPECT_EQ(video_encode_init(&cfg, path.c_str()), -1) << "second init";
    EXPECT_EQ(video_encode_uninit(), 0);
}

TEST_F(Guard, EncodingPathIsBoundedForEverySize) {
    ASSERT_EQ(video_encode_init(&cfg, path.c_str()), 0);
    char buf[200];
    memset(buf, 'x', sizeof buf);
    // A size of 16 leaves room for 15 characters and the terminator, so buf[16] is the first byte
    // that must stay untouched.
    std::string text = out([&] { EXPECT_EQ(video_encode_get_encoding_path(buf, 16), 0); });
    EXPECT_EQ(std::string(buf), path.substr(0, 15));
    EXPECT_EQ(buf[16], 'x') << "nothing written past the buffer";
    EXPECT_NE(text.find("param path size is small, may be lost same info"), std::string::npos);

    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(video_encode_get_encoding_path(buf, 1), 0);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], 'x');
    // The previous call left a terminator here; putting 'x' back makes a write by the zero-size
    // call visible.
    buf[0] = 'x';
    EXPECT_EQ(video_encode_get_encoding_path(buf, 0), -1);
    EXPECT_EQ(buf[0], 'x') << "a zero size writes nothing";
    EXPECT_EQ(video_encode_get_encoding_path(buf, sizeof buf), 0);
    EXPECT_EQ(std::string(buf), path);
}

TEST_F(Guard, BadFramesFailWithoutHanging) {
    ASSERT_EQ(video_encode_init(&cfg, path.c_str()), 0);
    std::string text = out([&] { EXPECT_EQ(video_encode_write_yuv(0, 0, 0), -1); });
    EXPECT_NE(text.find("invalid video buf"), std::string::npos) << text;
    // Outside the frame memory: the recorder refuses the frame, its result
    // comes back and nothing waits for a release that never comes.
    text = out([&] { EXPECT_LT(video_encode_write_yuv(0x10000000u, 0, 0), 0); });
    EXPECT_NE(text.find("write yuv buffer error"), std::string::npos) << text;
    uint8_t pcm[64] = {};
    // SetUp zeroes the configuration and sets only a video stream, so PCM data has nowhere to go.
    EXPECT_EQ(video_encode_write_pcm(pcm, sizeof pcm, 0), -1) << "no audio configured";
    // The file is checked after this call, since both frames were refused and an empty recording
    // is removed on closing.
    EXPECT_EQ(video_encode_uninit(), 0);
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a file without frames is removed";
}

}  // namespace
