// The flow camera against a producer that follows the flow program's
// protocol (lock, write the record, unlock, announce), in a private IPC
// namespace so the fixed keys never meet another test's.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include <chrono>

#include "media/camera.h"
#include "media/camera_internal.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// SEM_UNDO on the lock only, as the flow program does.
void sem(int key, short delta) {
    int id = semget(key, 1, 0666);
    struct sembuf op = {0, delta, (short)(key == 2234 ? SEM_UNDO : 0)};
    ASSERT_EQ(semop(id, &op, 1), 0) << strerror(errno);
}

uint8_t *segment(int key) {
    int id = shmget(key, 1024, 0);
    return id < 0 ? nullptr : static_cast<uint8_t *>(shmat(id, nullptr, 0));
}

// Publishes one frame record the way the flow program does.
void publish(uint32_t index, uint32_t phys, uint32_t sec, uint32_t usec) {
    uint8_t rec[68] = {};
    put32(rec + 0, index);
    put32(rec + 4, 1);  // capture type
    put32(rec + 20, sec);
    put32(rec + 24, usec);
    put32(rec + 52, phys);
    put32(rec + 56, 160 * 120 * 3 / 2);
    sem(2234, -1);
    memcpy(segment(777), rec, sizeof(rec));
    sem(2234, 1);
    sem(2235, 1);
}

void describe(uint32_t w, uint32_t h, uint32_t fps, uint32_t format) {
    uint8_t *d = segment(778);
    put32(d + 12, w);
    put32(d + 16, h);
    put32(d + 20, fps);
    put32(d + 24, format);
}

class FlowCamera : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { isolated_ = unshare(CLONE_NEWIPC) == 0; }
    void SetUp() override {
        if (!isolated_) GTEST_SKIP() << "needs a private IPC namespace (root)";
    }
    static bool isolated_;
};
bool FlowCamera::isolated_ = false;

TEST_F(FlowCamera, TakesTheFormatFromTheDescriptorAndCopiesEachAnnouncedRecord) {
    EXPECT_EQ(camera_get_video_device(CAMERA_FLOW_ID), nullptr);
    ASSERT_EQ(video_sharead_dev_init(), 0);
    camera_device_t *cam = camera_get_video_device(CAMERA_FLOW_ID);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(cam->id, 1);
    // Created here: the lock free, both sets at mode 666, both segments at 0.
    int lock = semget(2234, 1, 0);
    EXPECT_EQ(semctl(lock, 0, GETVAL), 1);
    for (int key : {2234, 2235}) {
        struct semid_ds ds;
        union {
            int val;
            struct semid_ds *buf;
        } arg;
        arg.buf = &ds;
        ASSERT_EQ(semctl(semget(key, 1, 0), 0, IPC_STAT, arg), 0);
        EXPECT_EQ(ds.sem_perm.mode & 0777, 0666u) << key;
    }
    for (int key : {777, 778}) {
        struct shmid_ds ds;
        ASSERT_EQ(shmctl(shmget(key, 1024, 0), IPC_STAT, &ds), 0);
        EXPECT_EQ(ds.shm_perm.mode & 0777, 0u) << key;
    }

    testing::internal::CaptureStderr();
    EXPECT_EQ(camera_dev_start(cam), -1) << "no descriptor yet";
    EXPECT_NE(testing::internal::GetCapturedStderr().find("camera1 start failed!"),
              std::string::npos);
    describe(160, 120, 25, 0x3231564e);  // NV12: refused
    EXPECT_EQ(camera_dev_start(cam), -1);
    describe(160, 120, 25, CAMERA_PIX_FMT_YU12);
    ASSERT_EQ(camera_dev_start(cam), 0);
    EXPECT_EQ(cam->video_width, 160);
    EXPECT_EQ(cam->video_height, 120);
    EXPECT_EQ(cam->video_fps, 25);

    // Three frames announced while the consumer was busy: three waits
    // return at once, each with the record current at that moment.
    publish(0, 0x40100000, 100, 1);
    publish(1, 0x40200000, 100, 2);
    publish(2, 0x40300000, 100, 3);
    for (int i = 0; i < 3; i++) {
        camera_frame_t f{};
        ASSERT_EQ(camera_wait_frame(cam, &f), 0);
        EXPECT_EQ(f.index, 2u);
        EXPECT_EQ(f.phys_addr, 0x40300000u);
        EXPECT_EQ(f.tv_sec, 100);
        EXPECT_EQ(f.tv_usec, 3);
        EXPECT_EQ(f.sequence, (uint64_t)i + 1);
    }
    publish(3, 0x40400000, 101, 0);
    camera_frame_t f{};
    ASSERT_EQ(camera_wait_frame(cam, &f), 0);
    EXPECT_EQ(f.phys_addr, 0x40400000u);
    // The timed wait: nothing announced is "none in time" after the limit;
    // an announced frame comes at once.
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(camera_wait_frame_for(cam, &f, 100), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));
    EXPECT_EQ(camera_wait_frame_for(cam, &f, 0), 1);
    publish(4, 0x40500000, 102, 0);
    ASSERT_EQ(camera_wait_frame_for(cam, &f, 5000), 0);
    EXPECT_EQ(f.phys_addr, 0x40500000u);
    EXPECT_EQ(f.sequence, 5u);
    // The slots that do nothing for this camera succeed.
    EXPECT_EQ(camera_dev_stop(cam), 0);
    EXPECT_EQ(camera_set_ctrl(cam, 1, 2), 0);
    EXPECT_EQ(camera_take_picture_start(cam), 0);
}

// More frames than the kernel's bound on a process's semaphore adjustment
// (32,767): waiting on the frame count must not accumulate one.
TEST_F(FlowCamera, TakesFortyThousandFramesOneAfterAnother) {
    camera_device_t *cam = camera_get_video_device(CAMERA_FLOW_ID);
    if (cam == nullptr) {
        ASSERT_EQ(video_sharead_dev_init(), 0);
        cam = camera_get_video_device(CAMERA_FLOW_ID);
    }
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 40000; i++) {
        publish(i, 0x40000000u + i * 16, 200 + i / 1000, i % 1000);
        camera_frame_t f{};
        ASSERT_EQ(camera_wait_frame(cam, &f), 0);
        ASSERT_EQ(f.index, i);
    }
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("semaphore_p failed"), std::string::npos);
    EXPECT_EQ(err.find("semaphore_v failed"), std::string::npos);
}

}  // namespace
