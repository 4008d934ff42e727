// The flow camera (id 1): the downward camera of the flow program, whose
// frames arrive as buffer records in System V shared memory.
//
// Segment 777 holds the latest frame's record in the 32-bit kernel layout
// of a V4L2 buffer (68 bytes, little-endian), segment 778 the producer's
// camera descriptor; semaphore 2234 locks the record and 2235 counts the
// published frames.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

#include "common/deadline.h"
#include "common/mutex_guard.h"
#include "media/camera_internal.h"

namespace {

constexpr key_t kLockKey = 2234;
constexpr key_t kCountKey = 2235;
constexpr key_t kFrameKey = 777;
constexpr key_t kDescKey = 778;
constexpr size_t kSegmentSize = 1024;
constexpr size_t kRecordSize = 68;

int g_lock_sem = -1;
int g_count_sem = -1;
const uint8_t *g_frame_shm = nullptr;
const uint8_t *g_desc_shm = nullptr;

uint32_t le32(const uint8_t *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Gets a one-semaphore set. A set this side creates starts as the
// producer expects: the lock free (1), no frames counted (0).
int semaphore_get(key_t key, int initial) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        semctl(id, 0, SETVAL, initial);
        return id;
    }
    return semget(key, 1, IPC_CREAT | 0666);
}

// Only the lock is taken with SEM_UNDO (a program that dies does not leave
// it held). The frame count is not: every undone wait would add to the
// process's adjustment, which the kernel bounds at 32,767, so after that
// many frames (18 minutes at 30 frames/s) every wait would fail.
int semaphore_op(int id, short delta, short flags) {
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = delta;
    op.sem_flg = flags;
    while (semop(id, &op, 1) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

const uint8_t *segment_attach(key_t key) {
    int id = shmget(key, kSegmentSize, IPC_CREAT | 0);
    if (id < 0) {
        printf("shmget failed: %s\n", strerror(errno));
        return nullptr;
    }
    void *p = shmat(id, nullptr, SHM_RDONLY);
    if (p == (void *)-1) {
        printf("shmat failed: %s\n", strerror(errno));
        return nullptr;
    }
    return static_cast<const uint8_t *>(p);
}

int flow_init(camera_device_t *cam) {
    g_lock_sem = semaphore_get(kLockKey, 1);
    g_count_sem = semaphore_get(kCountKey, 0);
    if (g_lock_sem < 0 || g_count_sem < 0) {
        printf("semget failed: %s\n", strerror(errno));
        return -1;
    }
    g_frame_shm = segment_attach(kFrameKey);
    g_desc_shm = segment_attach(kDescKey);
    if (g_frame_shm == nullptr || g_desc_shm == nullptr) return -1;
    pthread_mutex_init(&cam->lock, nullptr);
    pthread_cond_init(&cam->frame_ready, nullptr);
    cam->lock_ready = 1;
    return 0;
}

int flow_nothing(camera_device_t *) {
    return 0;
}
int flow_set_ctrl(camera_device_t *, uint32_t, int32_t) {
    return 0;
}
int flow_get_ctrl(camera_device_t *, uint32_t, int32_t *) {
    return 0;
}

int flow_dev_start(camera_device_t *cam) {
    uint8_t desc[28];
    memcpy(desc, g_desc_shm, sizeof(desc));
    int32_t width = (int32_t)le32(desc + 12), height = (int32_t)le32(desc + 16);
    int32_t fps = (int32_t)le32(desc + 20);
    uint32_t format = le32(desc + 24);
    if (format == CAMERA_PIX_FMT_YU12) {
        cam->video_width = width;
        cam->video_height = height;
        cam->video_fps = fps;
        cam->video_pixel_format = format;
        printf("camera1: fps = %d, width = %d, height = %d\n", fps, width, height);
        return 0;
    }
    fprintf(stderr, "camera1 start failed!\n");
    printf("fps = %d, width = %d, height = %d, format = %d\n", fps, width, height, (int)format);
    return -1;
}

// Copies the announced frame's record under the shared lock, decoding the
// 32-bit layout field by field (the frame count was taken by the caller).
int flow_take_frame(camera_device_t *cam, camera_frame_t *frame) {
    if (semaphore_op(g_lock_sem, -1, SEM_UNDO) != 0) fprintf(stderr, "semaphore_p failed\n");
    uint8_t rec[kRecordSize];
    memcpy(rec, g_frame_shm, kRecordSize);
    if (semaphore_op(g_lock_sem, 1, SEM_UNDO) != 0) fprintf(stderr, "semaphore_v failed\n");

    common::MutexGuard guard(cam->lock);
    struct v4l2_buffer &b = cam->last_frame;
    memset(&b, 0, sizeof(b));
    b.index = le32(rec + 0);
    b.type = le32(rec + 4);
    b.bytesused = le32(rec + 8);
    b.flags = le32(rec + 12);
    b.field = le32(rec + 16);
    b.timestamp.tv_sec = (time_t)(int32_t)le32(rec + 20);
    b.timestamp.tv_usec = (suseconds_t)(int32_t)le32(rec + 24);
    b.sequence = le32(rec + 44);
    b.memory = le32(rec + 48);
    b.m.offset = le32(rec + 52);
    b.length = le32(rec + 56);
    cam->frame_sequence++;
    if (frame != nullptr) {
        frame->index = b.index;
        frame->phys_addr = b.m.offset;
        frame->tv_sec = (int64_t)b.timestamp.tv_sec;
        frame->tv_usec = (int64_t)b.timestamp.tv_usec;
        frame->sequence = cam->frame_sequence;
    }
    return 0;
}

// Takes the next announced frame.
int flow_wait_frame(camera_device_t *cam, camera_frame_t *frame) {
    if (semaphore_op(g_count_sem, -1, 0) != 0) fprintf(stderr, "semaphore_p failed\n");
    return flow_take_frame(cam, frame);
}

// The same for at most timeout_ms: 1 when no frame was announced in time.
int flow_wait_frame_for(camera_device_t *cam, camera_frame_t *frame, int timeout_ms) {
    const struct timespec until = common::deadline_in_ms(timeout_ms > 0 ? timeout_ms : 0);
    struct sembuf op;
    op.sem_num = 0;
    op.sem_op = -1;
    op.sem_flg = 0;  // the producer's count: no undo (see semaphore_op)
    for (;;) {
        const struct timespec left = common::ts_from_ns(common::ms_left(until) * 1000000);
        if (semtimedop(g_count_sem, &op, 1, &left) == 0) break;
        if (errno == EAGAIN) return 1;
        if (errno != EINTR) return -1;
    }
    return flow_take_frame(cam, frame);
}

// The producer's count hands every announced frame once, so a busy consumer
// loses none: the wait after a sequence is the timed wait (null slot).
const camera_ops_t flow_ops = {
    flow_init,     flow_nothing,        flow_wait_frame, flow_dev_start, flow_nothing,
    flow_set_ctrl, flow_get_ctrl,       flow_nothing,    flow_nothing,   flow_nothing,
    flow_nothing,  flow_wait_frame_for, nullptr,
};

}  // namespace

int video_sharead_dev_init(void) {
    camera_device_t *cam = static_cast<camera_device_t *>(calloc(1, sizeof(camera_device_t)));
    if (cam == nullptr) {
        printf("%s:malloc error\n", "video_sharead_dev_init");
        return -1;
    }
    cam->id = CAMERA_FLOW_ID;
    cam->fd = -1;
    cam->stopped = 1;
    cam->ops = &flow_ops;
    if (cam->ops->camera_init(cam) != 0) {
        printf("%s failed\n", "video_sharead_dev_init");
        free(cam);
        return -1;
    }
    camera_flow_set(cam);
    return 0;
}
