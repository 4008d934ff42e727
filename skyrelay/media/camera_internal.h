// Pieces of the camera module shared by its own files (the camera module,
// the flow camera's implementation and their white-box tests): the camera
// record and the operations table of one kind of camera. Nothing else reads
// a camera's fields.
#pragma once

#include "media/camera.h"

enum {
    // Video frames a consumer can still take after a newer one arrived. A
    // buffer goes back to the driver as soon as it is dequeued and is refilled
    // after the other three, so the frame before the latest keeps its pixels
    // for two more frame periods.
    CAMERA_FRAMES_HELD = 2,
};

// The camera object; one per camera, never freed while the service runs.
struct camera_device_t {
    int32_t id;
    int32_t fd;
    // 1 = not streaming video (the manager thread skips it). Written under
    // `lock` with atomic stores; the manager thread looks at it without the
    // lock (an atomic load) and checks again under the lock.
    int32_t stopped;
    int32_t video_width;
    int32_t video_height;
    int32_t video_fps;
    uint32_t video_pixel_format;
    int32_t capture_mode;  // CAMERA_MODE_VIDEO or CAMERA_MODE_IMAGE
    uint32_t buffer_length;
    void *buffer_addr[CAMERA_BUF_MAX];
    struct v4l2_buffer last_frame;  // most recently dequeued buffer
    int32_t exposure_step;          // last accepted image settings ("M_AE")
    int32_t white_balance;          // "M_AWB"
    int32_t brightness;             // "M_BHT"
    int32_t contrast;               // "M_CTS"
    int32_t image_width;
    int32_t image_height;
    int32_t image_fps;
    uint32_t image_pixel_format;
    const camera_ops_t *ops;
    pthread_mutex_t lock;        // streaming state, dequeue/re-queue, frame_ready
    pthread_cond_t frame_ready;  // broadcast once per video frame
    camera_device_t *next;

    // Bookkeeping beside the record above.
    uint64_t frame_sequence;  // frames dequeued so far (guarded by lock)
    // The last CAMERA_FRAMES_HELD video frames, slot = sequence modulo the
    // count; a slot whose sequence is 0 holds nothing (guarded by lock).
    struct v4l2_buffer held[CAMERA_FRAMES_HELD];
    uint64_t held_sequence[CAMERA_FRAMES_HELD];
    uint32_t buffers_mapped;  // mappings in buffer_addr (at most 4)
    int32_t lock_ready;       // lock and frame_ready were created
};

// Operations of one kind of camera; every slot takes the camera first and
// returns 0 on success.
struct camera_ops_t {
    int (*camera_init)(camera_device_t *cam);
    int (*camera_deinit)(camera_device_t *cam);
    // Waits for the next frame and copies it to *frame (which may be null).
    int (*camera_wait_frame)(camera_device_t *cam, camera_frame_t *frame);
    int (*camera_dev_start)(camera_device_t *cam);
    int (*camera_dev_stop)(camera_device_t *cam);
    int (*camera_set_ctrl)(camera_device_t *cam, uint32_t id, int32_t value);
    int (*camera_get_ctrl)(camera_device_t *cam, uint32_t id, int32_t *value);
    int (*camera_init_take_picture)(camera_device_t *cam);
    int (*camera_exit_take_picture)(camera_device_t *cam);
    // Captures one still frame into cam->last_frame. Its buffer stays out of
    // the driver's queue (the caller's to read) until camera_buf_unmap.
    int (*camera_take_picture_start)(camera_device_t *cam);
    int (*camera_buf_unmap)(camera_device_t *cam);
    // As camera_wait_frame, for at most timeout_ms: 0 with the frame, 1 when
    // none came in time.
    int (*camera_wait_frame_for)(camera_device_t *cam, camera_frame_t *frame, int timeout_ms);
    // The oldest frame still held whose sequence is above `after`, at once
    // when one is there, else the next one within timeout_ms: 0 with the
    // frame, 1 when none came in time.
    int (*camera_wait_frame_after)(camera_device_t *cam, uint64_t after, camera_frame_t *frame,
                                   int timeout_ms);
};

// Records a video frame just dequeued and wakes the waiting consumers; call
// with cam->lock held.
void camera_frame_arrived(camera_device_t *cam, const struct v4l2_buffer &buf);
// Forgets the held frames (their buffers are about to go); lock held.
void camera_frames_forget(camera_device_t *cam);

// The main camera's operations (V4L2).
extern const camera_ops_t camera_main_ops;

// Sets camera 0's video and still formats to their defaults.
void camera_set_defaults(camera_device_t *cam);
// Starts the manager thread once.
int camera_mgr_start(void);
// Registers the camera setting commands and the settings-query hook.
int camera_cmd_register(void);
// The flow camera object returned for id 1.
void camera_flow_set(camera_device_t *cam);
