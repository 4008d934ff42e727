// The main camera against the simulated capture device: streaming, frame
// wake-ups, still capture and the image settings.
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "media/camera.h"
#include "media/camera_internal.h"
#include "test_root.h"
#include "platform/phys_mem.h"
#include "platform/v4l2_seam.h"
#include "platform/vcam.h"

namespace {

std::string node() {
    return test_root::path("/dev/video0");
}

std::string read_log() {
    std::ifstream f(node() + ".log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Lines of the device log from `from` on.
std::vector<std::string> log_lines(size_t from = 0) {
    std::vector<std::string> out;
    std::istringstream s(read_log());
    std::string line;
    size_t i = 0;
    while (std::getline(s, line))
        if (i++ >= from) out.push_back(line);
    return out;
}

class Camera : public ::testing::Test {
  protected:
    camera_device_t *cam = nullptr;

    void SetUp() override {
        open_node("");
        cam = camera_dev_register(0);
        ASSERT_NE(cam, nullptr);
        camera_set_defaults(cam);
        cam->video_width = 640;  // small frames keep the test quick
        cam->video_height = 480;
        cam->image_width = 1280;
        cam->image_height = 960;
        ASSERT_EQ(camera_mgr_start(), 0);
    }
    void TearDown() override { camera_registry_reset(); }

    void open_node(const std::string &text) { std::ofstream(node()) << text; }

    int counter_of(const camera_frame_t &f, int w, int h) {
        const uint8_t *y =
            static_cast<const uint8_t *>(phys_mem_to_virt(f.phys_addr, (size_t)w * h * 3 / 2));
        return y == nullptr ? -2 : vcam_read_counter(y, w, h, w);
    }
};

TEST_F(Camera, StartsOnceStopsOnceAndDeliversOrderedFrames) {
    EXPECT_EQ(camera_dev_stop(cam), -1) << "stopping a stopped camera";
    ASSERT_EQ(camera_dev_start(cam), 0);
    EXPECT_EQ(cam->stopped, 0);
    size_t mark = log_lines().size();
    EXPECT_EQ(camera_dev_start(cam), 0) << "already streaming";
    EXPECT_EQ(log_lines(mark).size(), 0u) << "a second start touches nothing";
    camera_frame_t prev{}, f{};
    for (int i = 0; i < 5; i++) {
        ASSERT_EQ(camera_wait_frame(cam, &f), 0);
        ASSERT_GE(counter_of(f, 640, 480), 0);
        if (i > 0) {
            EXPECT_GT(f.sequence, prev.sequence) << "never the same frame twice";
            EXPECT_GT(counter_of(f, 640, 480), counter_of(prev, 640, 480));
        }
        prev = f;
    }
    EXPECT_EQ(camera_dev_stop(cam), 0);
    EXPECT_EQ(cam->buffers_mapped, 0u);
    std::string log = read_log();
    EXPECT_NE(log.find("S_PARM mode=2 fps=30/1"), std::string::npos);
    EXPECT_NE(log.find("S_FMT 640x480 YU12 sub=320x240"), std::string::npos);
    EXPECT_NE(log.find("REQBUFS 4"), std::string::npos);
}

TEST_F(Camera, TwoWaitingConsumersWakeOnTheSameFrame) {
    ASSERT_EQ(camera_dev_start(cam), 0);
    camera_frame_t first{};
    ASSERT_EQ(camera_wait_frame(cam, &first), 0);
    // Hold the sensor so that both consumers are waiting before the next frame.
    open_node("stall\n");
    usleep(200 * 1000);
    std::atomic<int> waiting{0};
    camera_frame_t a{}, b{};
    std::thread ta([&] {
        waiting++;
        camera_wait_frame(cam, &a);
    });
    std::thread tb([&] {
        waiting++;
        camera_wait_frame(cam, &b);
    });
    while (waiting < 2) usleep(1000);
    usleep(300 * 1000);
    open_node("");
    ta.join();
    tb.join();
    EXPECT_EQ(a.sequence, b.sequence);
    EXPECT_EQ(a.phys_addr, b.phys_addr);
    EXPECT_GT(a.sequence, first.sequence);
    EXPECT_EQ(camera_dev_stop(cam), 0);
}

TEST_F(Camera, OnlyMappedBuffersAreUnmapped) {
    open_node("grant 2\n");
    ASSERT_EQ(camera_dev_start(cam), 0);
    EXPECT_EQ(cam->buffers_mapped, 2u);
    testing::internal::CaptureStdout();
    EXPECT_EQ(camera_dev_stop(cam), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("munmap error!"), std::string::npos) << out;
}

TEST_F(Camera, FailedStartLeavesTheCameraStartable) {
    open_node("fail STREAMON\n");
    testing::internal::CaptureStdout();
    EXPECT_NE(camera_dev_start(cam), 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("camera_dev_start: stream on failed!"), std::string::npos);
    EXPECT_EQ(cam->stopped, 1);
    EXPECT_EQ(cam->buffers_mapped, 0u);
    open_node("");
    ASSERT_EQ(camera_dev_start(cam), 0);
    camera_frame_t f{};
    EXPECT_EQ(camera_wait_frame(cam, &f), 0);
    EXPECT_EQ(camera_dev_stop(cam), 0);
}

TEST_F(Camera, StillCaptureThenVideoAgain) {
    ASSERT_EQ(camera_dev_start(cam), 0);
    EXPECT_EQ(camera_buf_unmap(cam), -1) << "no still capture while video streams";
    EXPECT_EQ(cam->buffers_mapped, 4u);
    ASSERT_EQ(camera_init_take_picture(cam), 0);
    ASSERT_EQ(camera_take_picture_start(cam), 0);
    camera_frame_t still{};
    ASSERT_EQ(camera_last_frame(cam, &still), 0);
    EXPECT_GE(counter_of(still, 1280, 960), 0) << "a full still frame at the still size";
    EXPECT_EQ(camera_buf_unmap(cam), 0);
    ASSERT_EQ(camera_exit_take_picture(cam), 0);
    camera_frame_t f{};
    ASSERT_EQ(camera_wait_frame(cam, &f), 0);
    EXPECT_GE(counter_of(f, 640, 480), 0) << "video at the video size again";
    std::string log = read_log();
    EXPECT_NE(log.find("S_PARM mode=3 fps=20/1"), std::string::npos);
    EXPECT_NE(log.find("S_FMT 1280x960 YU12 sub=0x0"), std::string::npos);
    EXPECT_NE(log.find("REQBUFS 1"), std::string::npos);
    EXPECT_EQ(camera_dev_stop(cam), 0);
}

// A still capture that fails at any step leaves no still stream behind, so
// the video restarts and consumers get frames again.
TEST_F(Camera, FailedStillCaptureAlwaysRestartsVideo) {
    for (const char *fault : {"stall\n", "fail STREAMON\n", "fail DQBUF\n", "fail MMAP\n"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(camera_dev_start(cam), 0);
        ASSERT_EQ(camera_init_take_picture(cam), 0);
        open_node(fault);
        EXPECT_LT(camera_take_picture_start(cam), 0);
        open_node("");
        EXPECT_EQ(cam->buffers_mapped, 0u);
        ASSERT_EQ(camera_exit_take_picture(cam), 0);
        std::atomic<bool> got{false};
        std::thread t([&] {
            camera_frame_t f{};
            camera_wait_frame(cam, &f);
            got = true;
        });
        t.join();
        EXPECT_TRUE(got);
        EXPECT_EQ(camera_dev_stop(cam), 0);
    }
}

// The test stands in for the manager thread: the camera is never started,
// so only the frames delivered here arrive, exactly when the test says.
void deliver(camera_device_t *cam, uint32_t n) {
    struct v4l2_buffer b {};
    b.index = n % CAMERA_BUF_MAX;
    b.m.offset = 0x100000u * n;
    b.timestamp.tv_sec = (time_t)n;
    pthread_mutex_lock(&cam->lock);
    camera_frame_arrived(cam, b);
    pthread_mutex_unlock(&cam->lock);
}

// A consumer busy for more than a frame period (a slow write, a thumbnail
// hand-over) must still get the frames that came meanwhile.
TEST_F(Camera, BusyConsumerStillGetsTheFramesThatCameMeanwhile) {
    camera_frame_t f{};
    deliver(cam, 1);
    ASSERT_EQ(camera_wait_frame_after(cam, 0, &f, 0), 0) << "a held frame comes at once";
    EXPECT_EQ(f.sequence, 1u);
    EXPECT_EQ(f.phys_addr, 0x100000u);
    // Busy: frames 2 and 3 arrive while nobody waits.
    deliver(cam, 2);
    deliver(cam, 3);
    // Waiting for the next frame to arrive misses both of them.
    EXPECT_EQ(camera_wait_frame_for(cam, &f, 0), 1);
    // Waiting for the frame after the last one taken gets each, in order.
    for (uint64_t want : {2u, 3u}) {
        SCOPED_TRACE(want);
        camera_frame_t g{};
        ASSERT_EQ(camera_wait_frame_after(cam, want - 1, &g, 0), 0);
        EXPECT_EQ(g.sequence, want);
        EXPECT_EQ(g.phys_addr, 0x100000u * want) << "the frame's own buffer, not the latest";
        EXPECT_EQ(g.index, want % CAMERA_BUF_MAX);
        EXPECT_EQ(g.tv_sec, (int64_t)want);
    }
    EXPECT_EQ(camera_wait_frame_after(cam, 3, &f, 0), 1) << "nothing newer yet";

    // A waiter gets the next frame whether it started waiting before or
    // after the frame came; the limit is only the deadline of a broken wait.
    camera_frame_t got{};
    std::atomic<int> rc{-2};
    std::thread waiter([&] { rc = camera_wait_frame_after(cam, 3, &got, 5000); });
    deliver(cam, 4);
    waiter.join();
    EXPECT_EQ(rc.load(), 0);
    EXPECT_EQ(got.sequence, 4u);

    // Further behind than the camera holds: the oldest frame still held,
    // with the gap visible in its sequence.
    for (uint32_t n = 5; n <= 8; n++) deliver(cam, n);
    ASSERT_EQ(camera_wait_frame_after(cam, 4, &f, 0), 0);
    EXPECT_EQ(f.sequence, (uint64_t)(9 - CAMERA_FRAMES_HELD));
    ASSERT_EQ(camera_wait_frame_after(cam, 100, &f, 0), 1) << "never a frame at or below `after`";
}

// Frames of a stopped stream are gone with their buffers: none is handed
// out after a stop, and the frames of the restarted stream follow on.
TEST_F(Camera, FrameAfterAStopComesFromTheNewStream) {
    ASSERT_EQ(camera_dev_start(cam), 0);
    camera_frame_t a{}, b{};
    ASSERT_EQ(camera_wait_frame_after(cam, 0, &a, 5000), 0);
    ASSERT_EQ(camera_wait_frame_after(cam, a.sequence, &b, 5000), 0);
    EXPECT_GT(b.sequence, a.sequence);
    ASSERT_GE(counter_of(b, 640, 480), 0);
    ASSERT_EQ(camera_dev_stop(cam), 0);
    EXPECT_EQ(camera_wait_frame_after(cam, 0, &a, 0), 1) << "no frame of the unmapped buffers";
    ASSERT_EQ(camera_dev_start(cam), 0);
    ASSERT_EQ(camera_wait_frame_after(cam, b.sequence, &a, 5000), 0);
    EXPECT_GT(a.sequence, b.sequence);
    EXPECT_GE(counter_of(a, 640, 480), 0) << "a frame of the mapped buffers";
    EXPECT_EQ(camera_dev_stop(cam), 0);
}

// The still frame is read by the encoder after the capture returns, so its
// buffer must not be back in the driver's queue (where the next still would
// overwrite it) until the capture is ended.
TEST_F(Camera, StillBufferStaysOutOfTheDriverQueueUntilUnmapped) {
    ASSERT_EQ(camera_dev_start(cam), 0);
    ASSERT_EQ(camera_init_take_picture(cam), 0);
    for (int shot = 0; shot < 2; shot++) {
        SCOPED_TRACE(shot);
        ASSERT_EQ(camera_take_picture_start(cam), 0);
        camera_frame_t still{};
        ASSERT_EQ(camera_last_frame(cam, &still), 0);
        struct v4l2_buffer q {};
        q.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        q.memory = V4L2_MEMORY_MMAP;
        q.index = still.index;
        ASSERT_EQ(v4l2_seam_ioctl(cam->fd, VIDIOC_QUERYBUF, &q), 0);
        EXPECT_EQ(q.flags & V4L2_BUF_FLAG_QUEUED, 0u) << "the driver may refill a queued buffer";
        EXPECT_GE(counter_of(still, 1280, 960), 0);
        EXPECT_EQ(camera_buf_unmap(cam), 0);
        EXPECT_EQ(cam->buffers_mapped, 0u);
    }
    ASSERT_EQ(camera_exit_take_picture(cam), 0);
    camera_frame_t f{};
    ASSERT_EQ(camera_wait_frame_after(cam, 0, &f, 5000), 0);
    EXPECT_GE(counter_of(f, 640, 480), 0);
    EXPECT_EQ(camera_dev_stop(cam), 0);
}

}  // namespace
