// Cameras of the media service.
//
// Camera 0 is the main camera, captured through V4L2 ("/dev/video0") into
// four driver buffers and streaming YU12 frames; camera 1 is the downward
// camera of the flow program, whose frames arrive through shared memory.
// Consumers look a camera up once, then repeatedly wait for a frame and
// hand its physical address to an encoder; pixels are never copied.
//
//     camera_device_t *cam = camera_get_video_device(0);
//     camera_frame_t frame{};
//     while (running) {
//         if (camera_wait_frame(cam, &frame) != 0) continue;
//         encode(frame.phys_addr, width, height);  // camera_video_format
//     }
//
// A frame stays intact for about three frame periods (while the driver
// fills the other buffers); a consumer finishes with it within that time.
#pragma once

#include <linux/videodev2.h>
#include <pthread.h>
#include <stdint.h>

enum {
    CAMERA_MODE_VIDEO = 2,  // capture mode of the driver: streaming video
    CAMERA_MODE_IMAGE = 3,  // one-shot still image
    CAMERA_BUF_MAX = 4,
    CAMERA_MAIN_ID = 0,
    CAMERA_FLOW_ID = 1,
};

// "YU12": planar Y, then U, then V, 4:2:0.
#define CAMERA_PIX_FMT_YU12 0x32315559u

// One frame as a consumer gets it from camera_wait_frame, copied under the
// camera's lock.
struct camera_frame_t {
    uint32_t index;      // driver buffer index
    uint32_t phys_addr;  // physical address of the Y plane; U and V follow
    int64_t tv_sec;      // capture time (monotonic clock)
    int64_t tv_usec;
    uint64_t sequence;  // camera-wide frame number, 1 for the first frame
};

// A camera; its record and operations table are the camera module's own
// (camera_internal.h). Others read what they need through the functions
// below.
struct camera_device_t;
struct camera_ops_t;

// Start-up: registry, camera 0 with its defaults, the flow camera, the
// manager thread and the camera setting commands (17, 18, 22, 23, 38).
int camera_mgr_init(void);

// Allocates and opens camera `id` and appends it to the registry.
camera_device_t *camera_dev_register(int id);
// Camera `id` (1 is the flow camera), or null.
camera_device_t *camera_get_video_device(int id);

// The operations through the camera's table; -1 for a null camera.
int camera_wait_frame(camera_device_t *cam, camera_frame_t *frame);
int camera_dev_start(camera_device_t *cam);
int camera_dev_stop(camera_device_t *cam);
int camera_set_ctrl(camera_device_t *cam, uint32_t id, int32_t value);
int camera_get_ctrl(camera_device_t *cam, uint32_t id, int32_t *value);
int camera_init_take_picture(camera_device_t *cam);
int camera_exit_take_picture(camera_device_t *cam);
int camera_take_picture_start(camera_device_t *cam);
int camera_buf_unmap(camera_device_t *cam);

// The camera's id (CAMERA_MAIN_ID, CAMERA_FLOW_ID), -1 for null.
int32_t camera_id(const camera_device_t *cam);
// The camera's video size and rate: 0, or -1 for null (outputs untouched).
int camera_video_format(const camera_device_t *cam, int32_t *width, int32_t *height, int32_t *fps);

// The camera's still-image size: 0, or -1 for null (outputs untouched).
int camera_image_format(const camera_device_t *cam, int32_t *width, int32_t *height);

// The camera's next frame with a time limit, for any kind of camera: 0 with
// the frame, 1 when none came within `timeout_ms` (a stalled or stopped
// camera), -1 for a camera that cannot be waited on. A kind of camera
// without a timed wait is waited on without a limit.
int camera_wait_frame_for(camera_device_t *cam, camera_frame_t *frame, int timeout_ms);

// For a consumer that must not lose frames while it is busy: the frame
// after sequence `after` (the last one it took; 0 before the first), at
// once when it is still held, else the next one within `timeout_ms`. When
// the consumer fell further behind than the camera holds, the oldest frame
// held comes (the gap shows in its sequence). 0 with the frame, 1 when none
// came in time, -1 for a camera that cannot be waited on. A kind of camera
// that hands every frame once anyway is waited on as camera_wait_frame_for.
int camera_wait_frame_after(camera_device_t *cam, uint64_t after, camera_frame_t *frame,
                            int timeout_ms);

// The frame of the last still capture (valid after a successful
// camera_take_picture_start, until camera_buf_unmap).
int camera_last_frame(camera_device_t *cam, camera_frame_t *frame);

// The operations of the main (V4L2) camera, for other kinds to reuse.

// Image settings applied to camera 0 (commands 17, 18, 22, 23 and 38):
// the result of the final control write, -1 when camera 0 does not exist
// or the value is out of range.
int camera_image_setting(int cmd, int64_t value);

// The flow camera (id 1), created by camera_mgr_init; null until then or
// when it could not be attached.
int video_sharead_dev_init(void);

// Test support: forgets every registered camera (their threads and nodes
// must be stopped and closed first). Not used by the service.
void camera_registry_reset(void);
