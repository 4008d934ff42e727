// Live-view encoder pieces: the bitrate rule, the copy of an encoded frame
// into the stream source's buffer, and stopping with a stalled camera.
#include <gtest/gtest.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include <string>
#include <vector>

#include "media/camera.h"
#include "media/camera_internal.h"
#include "media/frame_encode.h"
#include "media/live_image_trans.h"

TEST(LiveImageTrans, BitrateFollowsTheDestinationArea) {
    struct {
        int width, height, bitrate;
    } cases[] = {
        {1280, 720, 2621440}, {640, 480, 872960},
        {320, 240, 217600},   {1280, 704, 2562560},  // 700 lines rounded up to 704
        {321, 240, 217600},  // the area is floored to 1/1024 of 1280 x 720 first
    };
    for (const auto &c : cases)
        EXPECT_EQ(image_trans_bitrate(c.width, c.height), c.bitrate) << c.width << "x" << c.height;
}

TEST(LiveImageTrans, FrameCopyDropsOrCuts) {
    std::string a = "0123456789", b = "abcdef";
    frm_out_info f{};
    f.data0 = (uint8_t *)a.data();
    f.data1 = (uint8_t *)b.data();
    struct {
        uint32_t size0, size1;
        unsigned capacity;
        std::string out;
    } cases[] = {
        {10, 0, 11, "0123456789"},         // one piece
        {10, 6, 100, "0123456789abcdef"},  // two pieces
        {10, 6, 16, "0123456789abcdef"},   // exactly full: all of it, cut to capacity
        {10, 6, 13, "0123456789abc"},      // second piece cut
        {10, 6, 10, ""},                   // first piece does not fit: dropped
        {10, 0, 5, ""},
    };
    for (const auto &c : cases) {
        f.size0 = c.size0;
        f.size1 = c.size1;
        std::vector<uint8_t> buf(c.capacity + 8, 'x');
        int n = image_trans_copy_frame(&f, buf.data(), c.capacity);
        EXPECT_EQ(std::string((char *)buf.data(), (size_t)n), c.out) << c.capacity;
        EXPECT_EQ(buf[c.capacity], 'x') << "wrote past the buffer";
    }
}

// A camera whose wait has no time limit and gets no frame (the flow
// camera when the flow program stalls) does not hold up an encoder stop;
// the thread left waiting ends by itself once the camera wakes it.
namespace {
sem_t s_gate;
int blocking_wait(camera_device_t *, camera_frame_t *) {
    sem_wait(&s_gate);
    return -1;
}
}  // namespace

TEST(LiveImageTrans, StopCompletesWhileTheCameraNeverDelivers) {
    char dir[] = "/tmp/live-image-trans-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    setenv("DRONE_ROOT", dir, 1);
    frame_encode_init();
    sem_init(&s_gate, 0, 0);
    camera_ops_t ops{};
    ops.camera_wait_frame = blocking_wait;
    camera_device_t cam{};
    cam.id = 5;
    cam.video_width = 320;
    cam.video_height = 240;
    cam.video_fps = 30;
    cam.ops = &ops;
    image_trans_camera_set(&cam);

    for (int round = 0; round < 2; round++) {
        image_trans_frame_encode_init();
        ASSERT_TRUE(image_trans_active());
        usleep(50 * 1000);
        auto t0 = std::chrono::steady_clock::now();
        image_trans_frame_encode_exit();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        EXPECT_FALSE(image_trans_active());
        // Stopped means stopped: a second stop only says so.
        image_trans_frame_encode_exit();
    }
    // The camera wakes both left threads; they free their own encoders.
    sem_post(&s_gate);
    sem_post(&s_gate);
    usleep(400 * 1000);
    image_trans_camera_set(nullptr);
    frame_encode_uninit();
    rmdir(dir);
}
