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

}  // namespace
