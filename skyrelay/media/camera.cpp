// Camera registry, the main camera on V4L2, the manager thread that
// dequeues video frames and wakes consumers, still capture and the image
// settings.
#include "media/camera.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>

#include "common/deadline.h"
#include "common/mutex_guard.h"
#include "core/sys_path.h"
#include "media/camera_internal.h"
#include "platform/v4l2_seam.h"

namespace {

// Keeps the list of cameras and drives the main one through V4L2. The manager thread selects on
// the streaming cameras, takes each filled buffer, records it with camera_frame_arrived and queues
// it again; consumers in the wait functions wake on frame_ready and copy the record under the
// camera's lock. Control calls such as camera_dev_start reach a camera through its ops table.
// Stills use the same device and need their calls in order: camera_init_take_picture stops video,
// camera_take_picture_start takes the picture, camera_buf_unmap gives the buffer back and
// camera_exit_take_picture restarts video. The stopped flag keeps the manager thread away
// meanwhile.
pthread_mutex_t g_registry_lock = PTHREAD_MUTEX_INITIALIZER;
camera_device_t *g_cameras = nullptr;  // registration order
camera_device_t *g_flow_camera = nullptr;

// Image-setting state (command-server thread only).
int g_manual_exposure = 0;
int32_t g_base_exposure = 0;

int xioctl(camera_device_t *cam, unsigned long request, void *arg) {
    return v4l2_seam_ioctl(cam->fd, request, arg);
}

// ---- main camera operations -------------------------------------------

int main_camera_init(camera_device_t *cam) {
    // calloc left this at 0, which means streaming; it has to be 1 before the camera can be seen
    // by the manager thread.
    cam->stopped = 1;
    char node[32];
    snprintf(node, sizeof(node), "/dev/video%d", cam->id);
    cam->fd = v4l2_seam_open(sys_path(node).s, O_RDWR);
    if (cam->fd < 0) {
        printf("%s:open csi handle is not exist!\n", "camera_init");
        return -1;
    }
    int input = 0;
    if (xioctl(cam, VIDIOC_S_INPUT, &input) < 0) {
        printf("%s:set csi input error!\n", "camera_init");
        v4l2_seam_close(cam->fd);
        cam->fd = -1;
        return -1;
    }
    pthread_mutex_init(&cam->lock, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // The timed waits measure their deadline on this clock, so a change of the wall clock neither
    // cuts nor stretches them; deadlines must come from the same clock.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&cam->frame_ready, &attr);
    pthread_condattr_destroy(&attr);
    // Set last, because the timed waits, camera_last_frame and main_camera_deinit take it as leave
    // to touch the lock and the condition.
    cam->lock_ready = 1;
    return 0;
}

int main_camera_deinit(camera_device_t *cam) {
    if (cam->lock_ready) {
        pthread_cond_destroy(&cam->frame_ready);
        pthread_mutex_destroy(&cam->lock);
        cam->lock_ready = 0;
    }
    if (cam->fd >= 0) {
        v4l2_seam_close(cam->fd);
        cam->fd = -1;
    }
    return 0;
}

void frame_from_buffer(const struct v4l2_buffer &b, uint64_t sequence, camera_frame_t *frame) {
    frame->index = b.index;
    frame->phys_addr = b.m.offset;
    frame->tv_sec = (int64_t)b.timestamp.tv_sec;
    frame->tv_usec = (int64_t)b.timestamp.tv_usec;
    frame->sequence = sequence;
}

// Waits for a frame dequeued after the call began (spurious wake-ups do
// not count) and copies it while the lock is held, so the record is never
// torn and a consumer never gets the same frame twice.
int main_camera_wait_frame_for(camera_device_t *cam, camera_frame_t *frame, int timeout_ms) {
    if (cam->lock_ready == 0) return -1;
    // One deadline for the whole call, so a spurious wake-up does not start the time again; a
    // negative time counts as zero.
    const struct timespec until = common::deadline_in_ms(timeout_ms > 0 ? timeout_ms : 0);
    common::MutexGuard guard(cam->lock);
    uint64_t seen = cam->frame_sequence;
    int rc = 0;
    while (cam->frame_sequence == seen && rc == 0)
        rc = pthread_cond_timedwait(&cam->frame_ready, &cam->lock, &until);
    // Decides by the number and not by rc: a frame that arrived just as the time ran out is still
    // delivered.
    if (cam->frame_sequence == seen) return 1;
    if (frame != nullptr) frame_from_buffer(cam->last_frame, cam->frame_sequence, frame);
    return 0;
}

// The oldest held frame above `after`, or null; lock held.
const struct v4l2_buffer *held_after(camera_device_t *cam, uint64_t after, uint64_t *sequence) {
    const struct v4l2_buffer *best = nullptr;
    for (int i = 0; i < CAMERA_FRAMES_HELD; i++) {
        uint64_t s = cam->held_sequence[i];
        // Zero marks an empty slot. With frames 6, 7 and 8 held, after 6 gives 7; after 3 gives 6,
        // and that consumer has missed 4 and 5. *sequence is read only once best is set, so the
        // value it comes in with does not matter.
        if (s == 0 || s <= after || (best != nullptr && s >= *sequence)) continue;
        best = &cam->held[i];
        *sequence = s;
    }
    return best;
}

int main_camera_wait_frame_after(camera_device_t *cam, uint64_t after, camera_frame_t *frame,
                                 int timeout_ms) {
    if (cam->lock_ready == 0) return -1;
    const struct timespec until = common::deadline_in_ms(timeout_ms > 0 ? timeout_ms : 0);
    common::MutexGuard guard(cam->lock);
    uint64_t sequence = 0;
    const struct v4l2_buffer *b = nullptr;
    int rc = 0;
    // Looks at the held frames before the first wait, so a frame that came between two calls is
    // returned at once. A consumer that passes the last sequence it got receives frames in order,
    // without a gap while it keeps within the number held.
    while ((b = held_after(cam, after, &sequence)) == nullptr && rc == 0)
        rc = pthread_cond_timedwait(&cam->frame_ready, &cam->lock, &until);
    if (b == nullptr) return 1;
    if (frame != nullptr) frame_from_buffer(*b, sequence, frame);
    return 0;
}

int main_camera_wait_frame(camera_device_t *cam, camera_frame_t *frame) {
    // No limit and no check of lock_ready: the camera must have been initialised, and while it is
    // stopped the call sleeps until video runs again.
    pthread_mutex_lock(&cam->lock);
    uint64_t seen = cam->frame_sequence;
    while (cam->frame_sequence == seen) pthread_cond_wait(&cam->frame_ready, &cam->lock);
    if (frame != nullptr) frame_from_buffer(cam->last_frame, cam->frame_sequence, frame);
    pthread_mutex_unlock(&cam->lock);
    return 0;
}

int camera_set_capture_mode(camera_device_t *cam) {
    struct v4l2_streamparm parm;
    memset(&parm, 0, sizeof(parm));
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.capturemode = (uint32_t)cam->capture_mode;
    parm.parm.capture.timeperframe.numerator = 1;
    parm.parm.capture.timeperframe.denominator =
        (uint32_t)(cam->capture_mode == CAMERA_MODE_IMAGE ? cam->image_fps : cam->video_fps);
    int ret = xioctl(cam, VIDIOC_S_PARM, &parm);
    if (ret < 0) {
        printf("%s:set csi stream parameter error!\n", "camera_set_capture_mode");
        return ret;
    }
    struct v4l2_format fmt;
    memset(&fmt, 0, sizeof(fmt));
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (cam->capture_mode == CAMERA_MODE_IMAGE) {
        fmt.fmt.pix.width = (uint32_t)cam->image_width;
        fmt.fmt.pix.height = (uint32_t)cam->image_height;
        fmt.fmt.pix.pixelformat = cam->image_pixel_format;
    } else {
        fmt.fmt.pix.width = (uint32_t)cam->video_width;
        fmt.fmt.pix.height = (uint32_t)cam->video_height;
        fmt.fmt.pix.pixelformat = cam->video_pixel_format;
        struct v4l2_pix_format *sub = v4l2_seam_subchannel(&fmt);
        sub->width = 320;
        sub->height = 240;
        sub->pixelformat = cam->video_pixel_format;
        sub->field = V4L2_FIELD_NONE;
    }
    ret = xioctl(cam, VIDIOC_S_FMT, &fmt);
    // The driver may change the size it was asked for and writes its choice back into fmt, so on
    // success this prints what was granted.
    printf("%s: camera%d: mode = %d, width = %d, height = %d\n", "camera_fmt_set", cam->id,
           cam->capture_mode, (int)fmt.fmt.pix.width, (int)fmt.fmt.pix.height);
    if (ret < 0) printf("%s:set csi resolution and format error!\n", "camera_fmt_set");
    return ret;
}

// Unmaps exactly the buffers that are mapped.
void unmap_buffers(camera_device_t *cam) {
    for (int i = 0; i < CAMERA_BUF_MAX; i++) {
        // A null address means not mapped, so this can be called after a half-finished request and
        // more than once.
        if (cam->buffer_addr[i] == nullptr) continue;
        if (v4l2_seam_munmap(cam->buffer_addr[i], cam->buffer_length) != 0)
            printf("munmap error!\n");
        cam->buffer_addr[i] = nullptr;
    }
    cam->buffers_mapped = 0;
}

int camera_buf_request(camera_device_t *cam, uint32_t count) {
    struct v4l2_requestbuffers req;
    memset(&req, 0, sizeof(req));
    req.count = count;
    req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    req.memory = V4L2_MEMORY_MMAP;
    int ret = xioctl(cam, VIDIOC_REQBUFS, &req);
    if (ret < 0) {
        printf("%s:ioctl v4l2 buf request error!, ret = %d, count = %d\n", "camera_buf_request",
               ret, (int)count);
        return ret;
    }
    // The object holds four mappings; buffers granted beyond that stay
    // with the driver unqueued.
    uint32_t n = req.count < (uint32_t)CAMERA_BUF_MAX ? req.count : (uint32_t)CAMERA_BUF_MAX;
    for (uint32_t i = 0; i < n; i++) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof(buf));
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        buf.index = i;
        ret = xioctl(cam, VIDIOC_QUERYBUF, &buf);
        if (ret < 0) {
            printf("%s:ioctl v4l2 buf query error, ret = %d!\n", "camera_buf_request", ret);
            return ret;
        }
        cam->buffer_length = buf.length;
        void *p = v4l2_seam_mmap(nullptr, buf.length, PROT_READ | PROT_WRITE, MAP_SHARED, cam->fd,
                                 buf.m.offset);
        if (p == MAP_FAILED) {
            printf("%s:mmap kernel space alloc buf to user space error!\n", "camera_buf_request");
            return -1;
        }
        // Recorded before the buffer is queued, so that a failure there still leaves the mapping
        // for unmap_buffers; this function itself undoes nothing, its callers do.
        cam->buffer_addr[i] = p;
        cam->buffers_mapped++;
        ret = xioctl(cam, VIDIOC_QBUF, &buf);
        if (ret < 0) {
            printf("%s:ioctl v4l2 buf enqueue error!\n", "camera_buf_request");
            return ret;
        }
    }
    return 0;
}

int stream_off(camera_device_t *cam) {
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    return xioctl(cam, VIDIOC_STREAMOFF, &type);
}

// A camera that is already streaming is left alone and gives 0. Otherwise the order is fixed by
// V4L2: the format before the buffers, whose size depends on it, and the buffers before the
// stream.
int main_camera_dev_start(camera_device_t *cam) {
    pthread_mutex_lock(&cam->lock);
    int ret = 0;
    if (cam->stopped) {
        cam->capture_mode = CAMERA_MODE_VIDEO;
        ret = camera_set_capture_mode(cam);
        if (ret >= 0) ret = camera_buf_request(cam, CAMERA_BUF_MAX);
        if (ret >= 0) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            ret = xioctl(cam, VIDIOC_STREAMON, &type);
        }
        if (ret >= 0) {
            // Atomic because the manager thread reads it without the lock when it builds its set.
            // Relaxed order is enough, since service_camera looks again under the lock before it
            // touches the device.
            __atomic_store_n(&cam->stopped, 0, __ATOMIC_RELAXED);
        } else {
            printf("%s: stream on failed!\n", "camera_dev_start");
            // Leave nothing half started, so the next start begins clean.
            stream_off(cam);
            unmap_buffers(cam);
        }
    }
    pthread_mutex_unlock(&cam->lock);
    return ret;
}

// Also serves as camera_init_take_picture, so beginning a still on a camera that is already
// stopped gives -1.
int main_camera_dev_stop(camera_device_t *cam) {
    pthread_mutex_lock(&cam->lock);
    if (cam->stopped) {
        pthread_mutex_unlock(&cam->lock);
        return -1;
    }
    __atomic_store_n(&cam->stopped, 1, __ATOMIC_RELAXED);
    // The buffers behind the held records are unmapped below, so no later wait may hand one out.
    camera_frames_forget(cam);
    int ret = stream_off(cam);
    unmap_buffers(cam);
    pthread_mutex_unlock(&cam->lock);
    return ret;
}

int main_camera_set_ctrl(camera_device_t *cam, uint32_t id, int32_t value) {
    struct v4l2_control ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.id = id;
    ctrl.value = value;
    return xioctl(cam, VIDIOC_S_CTRL, &ctrl);
}

int main_camera_get_ctrl(camera_device_t *cam, uint32_t id, int32_t *value) {
    if (cam->id != 0 || value == nullptr) return -1;
    struct v4l2_control ctrl;
    memset(&ctrl, 0, sizeof(ctrl));
    ctrl.id = id;
    int ret = xioctl(cam, VIDIOC_G_CTRL, &ctrl);
    if (ret == 0) *value = ctrl.value;
    return ret;
}

// Ends a still capture: stream off and unmap what is mapped.
int still_capture_end(camera_device_t *cam) {
    int ret = stream_off(cam);
    // Read before unmap_buffers clears the count. With nothing mapped there was no capture to end,
    // and a failing stream off is not reported.
    bool mapped = cam->buffers_mapped > 0;
    unmap_buffers(cam);
    return mapped ? ret : 0;
}

// Expects video to have been stopped by camera_init_take_picture. On success the stream stays on
// and the buffer mapped, so the picture can be read until camera_buf_unmap; once buffers have been
// requested, a failure ends the capture before returning.
int main_camera_take_picture_start(camera_device_t *cam) {
    cam->capture_mode = CAMERA_MODE_IMAGE;
    int ret = camera_set_capture_mode(cam);
    if (ret < 0) {
        printf("V4L2_MODE_IMAGE set error!\n");
        return ret;
    }
    ret = camera_buf_request(cam, 1);
    if (ret < 0) {
        printf("%s: camera_buf_request error!\n", "camera_take_picture_start");
        still_capture_end(cam);
        return ret;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ret = xioctl(cam, VIDIOC_STREAMON, &type);
    if (ret < 0) {
        printf("VIDIOC_STREAMON error!\n");
        still_capture_end(cam);
        return ret;
    }
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(cam->fd, &fds);
    struct timeval tv = {2, 0};
    ret = v4l2_seam_select(cam->fd + 1, &fds, nullptr, nullptr, &tv);
    if (ret <= 0) {
        printf("%s: select error(%d)!\n", "camera_take_picture_start", ret);
        // A stalled sensor must not leave the camera in still mode: the
        // video stream is restarted by camera_exit_take_picture.
        still_capture_end(cam);
        // select gives 0 when the two seconds run out, which a caller would take for success, so
        // it becomes -1.
        return ret < 0 ? ret : -1;
    }
    struct v4l2_buffer buf;
    memset(&buf, 0, sizeof(buf));
    buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    buf.memory = V4L2_MEMORY_MMAP;
    pthread_mutex_lock(&cam->lock);
    ret = xioctl(cam, VIDIOC_DQBUF, &buf);
    // camera_last_frame reads this record under the same lock. The sequence is not advanced and
    // nobody is woken, so a consumer waiting for video never gets the still.
    if (ret == 0) cam->last_frame = buf;
    pthread_mutex_unlock(&cam->lock);
    if (ret < 0) {
        printf("%s: VIDIOC_DQBUF error!\n", "camera_take_picture_start");
        still_capture_end(cam);
        return ret;
    }
    // The buffer is not queued again: the driver would refill it while the
    // encoder reads it. Stream off in camera_buf_unmap takes it back.
    return 0;
}

int main_camera_buf_unmap(camera_device_t *cam) {
    if (!cam->stopped) return -1;  // video is streaming: not a still capture
    int ret = still_capture_end(cam);
    if (ret != 0) printf("camera_buf_unmap error!\n");
    return ret;
}

// Restarts video after stills, also after a still capture that failed
// half way.
int main_camera_exit_take_picture(camera_device_t *cam) {
    // Mappings left over must go before video starts, because camera_buf_request would write new
    // addresses over the old ones.
    if (cam->stopped && cam->buffers_mapped > 0) still_capture_end(cam);
    return main_camera_dev_start(cam);
}

// ---- manager thread ----------------------------------------------------

void service_camera(camera_device_t *cam) {
    pthread_mutex_lock(&cam->lock);
    // The camera may have been stopped between select and this point, and its buffers are then
    // gone.
    if (!cam->stopped) {
        struct v4l2_buffer buf;
        memset(&buf, 0, sizeof(buf));
        buf.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buf.memory = V4L2_MEMORY_MMAP;
        // The device is opened in blocking mode, so this must follow a select that found it
        // readable; otherwise it could sleep with the lock held and hold up the consumers.
        if (xioctl(cam, VIDIOC_DQBUF, &buf) == 0) {
            camera_frame_arrived(cam, buf);
            // The buffer goes back to the driver before the lock is released, so a woken consumer
            // has only until the driver fills it again to use the picture.
            xioctl(cam, VIDIOC_QBUF, &buf);
        }
    }
    pthread_mutex_unlock(&cam->lock);
}

pthread_t g_mgr_thread;
bool g_mgr_started = false;
std::atomic<bool> g_mgr_quit{false};  // test support only

void *camera_mgr_routine(void *) {
    while (!g_mgr_quit) {
        fd_set fds;
        FD_ZERO(&fds);
        int fd_max = -1;
        // Cameras are only added during start-up, so the list is walked
        // without the registry lock.
        for (camera_device_t *c = g_cameras; c != nullptr; c = c->next) {
            if (__atomic_load_n(&c->stopped, __ATOMIC_RELAXED) == 0 && c->fd >= 0 &&
                c->fd < FD_SETSIZE) {
                FD_SET(c->fd, &fds);
                if (c->fd > fd_max) fd_max = c->fd;
            }
        }
        if (fd_max < 0) {
            // Soon after a camera starts its frames are wanted (a recording
            // started right after the service would lose its first second).
            usleep(20 * 1000);
            continue;
        }
        // Set again in each round, because select on Linux changes it to the time left.
        struct timeval tv = {2, 0};
        int ret = v4l2_seam_select(fd_max + 1, &fds, nullptr, nullptr, &tv);
        if (ret <= 0) {
            printf("camera: select error(%d), fd_max = %d!\n", ret, fd_max);
            continue;
        }
        for (camera_device_t *c = g_cameras; c != nullptr; c = c->next)
            if (c->fd >= 0 && c->fd < FD_SETSIZE && FD_ISSET(c->fd, &fds)) service_camera(c);
    }
    return nullptr;
}

}  // namespace

// The entries go by position and must keep the order of camera_ops_t. Stopping video appears
// twice, since it is all that beginning a still takes.
const camera_ops_t camera_main_ops = {
    main_camera_init,
    main_camera_deinit,
    main_camera_wait_frame,
    main_camera_dev_start,
    main_camera_dev_stop,
    main_camera_set_ctrl,
    main_camera_get_ctrl,
    main_camera_dev_stop,  // camera_init_take_picture
    main_camera_exit_take_picture,
    main_camera_take_picture_start,
    main_camera_buf_unmap,
    main_camera_wait_frame_for,
    main_camera_wait_frame_after,
};

// The caller holds the camera's lock. The count is raised before use, so the first frame is 1 and
// 0 stays free to mark an empty slot. With, say, four slots frame 5 goes into slot 1 and replaces
// frame 1.
void camera_frame_arrived(camera_device_t *cam, const struct v4l2_buffer &buf) {
    cam->last_frame = buf;
    cam->frame_sequence++;
    int slot = (int)(cam->frame_sequence % CAMERA_FRAMES_HELD);
    cam->held[slot] = buf;
    cam->held_sequence[slot] = cam->frame_sequence;
    pthread_cond_broadcast(&cam->frame_ready);
}

// frame_sequence keeps counting, so numbers stay unique over a restart and a consumer's last
// number remains valid.
void camera_frames_forget(camera_device_t *cam) {
    for (int i = 0; i < CAMERA_FRAMES_HELD; i++) cam->held_sequence[i] = 0;
}

camera_device_t *camera_dev_register(int id) {
    camera_device_t *cam = static_cast<camera_device_t *>(calloc(1, sizeof(camera_device_t)));
    if (cam == nullptr) {
        printf("%s:malloc error\n", "camera_dev_register");
        return nullptr;
    }
    cam->id = id;
    cam->fd = -1;
    cam->ops = &camera_main_ops;
    // Runs before the camera joins the list, so the manager thread never meets one without a
    // descriptor or lock.
    if (cam->ops->camera_init(cam) != 0) {
        printf("%s: camera%d init error !!!\n", "camera_dev_register", id);
        free(cam);
        return nullptr;
    }
    pthread_mutex_lock(&g_registry_lock);
    camera_device_t **tail = &g_cameras;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = cam;
    pthread_mutex_unlock(&g_registry_lock);
    return cam;
}

// Walks the list without the lock, as the manager thread does, and relies on cameras being added
// during start-up only.
camera_device_t *camera_get_video_device(int id) {
    if (id == CAMERA_FLOW_ID) return g_flow_camera;
    for (camera_device_t *c = g_cameras; c != nullptr; c = c->next)
        if (c->id == id) return c;
    return nullptr;
}

void camera_flow_set(camera_device_t *cam) {
    g_flow_camera = cam;
}

// The thread has to end first, since it walks the list without the lock. It looks at the quit flag
// between two selects, so the join can take about two seconds.
void camera_registry_reset(void) {
    if (g_mgr_started) {
        g_mgr_quit = true;
        pthread_join(g_mgr_thread, nullptr);
        g_mgr_started = false;
        g_mgr_quit = false;
    }
    pthread_mutex_lock(&g_registry_lock);
    camera_device_t *c = g_cameras;
    g_cameras = nullptr;
    pthread_mutex_unlock(&g_registry_lock);
    while (c != nullptr) {
        camera_device_t *next = c->next;
        // Stopping uses the lock that camera_deinit destroys, so it comes first.
        if (!c->stopped) c->ops->camera_dev_stop(c);
        c->ops->camera_deinit(c);
        free(c);
        c = next;
    }
    g_manual_exposure = 0;
    g_base_exposure = 0;
}

// Only stores the values; they reach the driver when camera_set_capture_mode next runs for video
// or stills.
void camera_set_defaults(camera_device_t *cam) {
    cam->video_width = 1632;
    cam->video_height = 928;
    cam->video_fps = 30;
    cam->video_pixel_format = CAMERA_PIX_FMT_YU12;
    cam->image_width = 3264;
    cam->image_height = 2448;
    cam->image_fps = 20;
    cam->image_pixel_format = CAMERA_PIX_FMT_YU12;
}

int camera_mgr_start(void) {
    if (g_mgr_started) return 0;
    int ret = pthread_create(&g_mgr_thread, nullptr, camera_mgr_routine, nullptr);
    if (ret != 0) {
        printf("create camera mgr pthread failed!\n");
        return -ret;
    }
    g_mgr_started = true;
    return 0;
}

int camera_mgr_init(void) {
    camera_device_t *cam = camera_dev_register(CAMERA_MAIN_ID);
    // Start-up goes on without a main camera; camera_image_setting then returns -1.
    if (cam != nullptr) camera_set_defaults(cam);
    video_sharead_dev_init();
    int ret = camera_mgr_start();
    if (ret != 0) return ret;
    return camera_cmd_register();
}

// ---- dispatch through the operations table --------------------------------

#define CAMERA_DISPATCH(slot, ...)                                                         \
    do {                                                                                   \
        if (cam == nullptr || cam->ops == nullptr || cam->ops->slot == nullptr) return -1; \
        return cam->ops->slot(cam, ##__VA_ARGS__);                                         \
    } while (0)

// The macro returns on both of its paths, so nothing follows it. A null camera, a missing table
// and an empty entry all give -1, which leaves a kind of camera free to omit operations.
int camera_wait_frame(camera_device_t *cam, camera_frame_t *frame) {
    CAMERA_DISPATCH(camera_wait_frame, frame);
}

int32_t camera_id(const camera_device_t *cam) {
    return cam != nullptr ? cam->id : -1;
}

int camera_video_format(const camera_device_t *cam, int32_t *width, int32_t *height, int32_t *fps) {
    if (cam == nullptr) return -1;
    if (width != nullptr) *width = cam->video_width;
    if (height != nullptr) *height = cam->video_height;
    if (fps != nullptr) *fps = cam->video_fps;
    return 0;
}

int camera_image_format(const camera_device_t *cam, int32_t *width, int32_t *height) {
    if (cam == nullptr) return -1;
    if (width != nullptr) *width = cam->image_width;
    if (height != nullptr) *height = cam->image_height;
    return 0;
}

int camera_wait_frame_for(camera_device_t *cam, camera_frame_t *frame, int timeout_ms) {
    // A kind of camera without a timed wait is waited on without a limit.
    if (cam != nullptr && cam->ops != nullptr && cam->ops->camera_wait_frame_for == nullptr)
        return camera_wait_frame(cam, frame);
    CAMERA_DISPATCH(camera_wait_frame_for, frame, timeout_ms);
}
int camera_wait_frame_after(camera_device_t *cam, uint64_t after, camera_frame_t *frame,
                            int timeout_ms) {
    // The fallback drops after, so a frame that arrived between two calls may then be missed.
    if (cam != nullptr && cam->ops != nullptr && cam->ops->camera_wait_frame_after == nullptr)
        return camera_wait_frame_for(cam, frame, timeout_ms);
    CAMERA_DISPATCH(camera_wait_frame_after, after, frame, timeout_ms);
}
int camera_dev_start(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_dev_start);
}
int camera_dev_stop(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_dev_stop);
}
int camera_set_ctrl(camera_device_t *cam, uint32_t id, int32_t value) {
    CAMERA_DISPATCH(camera_set_ctrl, id, value);
}
int camera_get_ctrl(camera_device_t *cam, uint32_t id, int32_t *value) {
    CAMERA_DISPATCH(camera_get_ctrl, id, value);
}
int camera_init_take_picture(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_init_take_picture);
}
int camera_exit_take_picture(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_exit_take_picture);
}
int camera_take_picture_start(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_take_picture_start);
}
int camera_buf_unmap(camera_device_t *cam) {
    CAMERA_DISPATCH(camera_buf_unmap);
}

int camera_last_frame(camera_device_t *cam, camera_frame_t *frame) {
    if (cam == nullptr || frame == nullptr || !cam->lock_ready) return -1;
    pthread_mutex_lock(&cam->lock);
    // Does not wait. After a still this gives the still's buffer with the number of the last video
    // frame; before the first frame it gives zeros.
    frame_from_buffer(cam->last_frame, cam->frame_sequence, frame);
    pthread_mutex_unlock(&cam->lock);
    return 0;
}

// ---- image settings -------------------------------------------------------

int camera_image_setting(int cmd, int64_t value) {
    camera_device_t *cam = camera_get_video_device(CAMERA_MAIN_ID);
    if (cam == nullptr) return -1;
    // Checked before narrowing: 4294967297 would otherwise turn into 1 and pass as a preset.
    if (value < INT32_MIN || value > INT32_MAX) return -1;
    int32_t v = (int32_t)value;
    int ret;
    switch (cmd) {
        case 17: {  // white balance preset
            static const int32_t presets[] = {
                V4L2_WHITE_BALANCE_AUTO,          V4L2_WHITE_BALANCE_DAYLIGHT,
                V4L2_WHITE_BALANCE_INCANDESCENT,  V4L2_WHITE_BALANCE_HORIZON,
                V4L2_WHITE_BALANCE_FLUORESCENT_H, V4L2_WHITE_BALANCE_FLUORESCENT,
            };
            // The bound is the last index of the table, so the two change together. Value 2
            // selects incandescent light.
            if (v < 0 || v > 5) return -1;
            ret = camera_set_ctrl(cam, V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE, presets[v]);
            if (ret == 0) cam->white_balance = v;
            return ret;
        }
        case 18: {  // exposure step, 0 = automatic
            if (v == 0) {
                ret = camera_set_ctrl(cam, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO);
                g_manual_exposure = 0;
                if (ret == 0) cam->exposure_step = 0;
                return ret;
            }
            if (!g_manual_exposure) {
                int32_t base = 0;
                // Read while automatic exposure still rules, so the base is the value it had
                // chosen.
                ret = camera_get_ctrl(cam, V4L2_CID_EXPOSURE, &base);
                if (ret != 0) return ret;
                g_base_exposure = base;
                g_manual_exposure = 1;
                ret = camera_set_ctrl(cam, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_MANUAL);
                if (ret != 0) return ret;
            }
            // One step is an eighth of the base; 64-bit so no value overflows.
            int64_t exposure = (int64_t)g_base_exposure + (int64_t)v * g_base_exposure / 8;
            // With a base of 800, step 2 gives 1000 and step -4 gives 400. The product comes
            // before the division: a base of 100 and step 2 give 125, not 124.
            if (exposure < INT32_MIN || exposure > INT32_MAX) return -1;
            ret = camera_set_ctrl(cam, V4L2_CID_EXPOSURE, (int32_t)exposure);
            if (ret == 0) cam->exposure_step = v;
            return ret;
        }
        case 22:  // brightness (exposure bias), back to automatic exposure first
            // Exposure bias acts on the automatic exposure, so manual mode must end first; the
            // next exposure step then takes a new base.
            if (g_manual_exposure) {
                camera_set_ctrl(cam, V4L2_CID_EXPOSURE_AUTO, V4L2_EXPOSURE_AUTO);
                g_manual_exposure = 0;
            }
            ret = camera_set_ctrl(cam, V4L2_CID_AUTO_EXPOSURE_BIAS, v);
            if (ret == 0) cam->brightness = v;
            return ret;
        case 23: {  // contrast
            // Moves the scale: -3 becomes 0, 0 becomes 12 and 2 becomes 20. 64 bits keep values
            // near the limit from overflowing before the check.
            int64_t contrast = ((int64_t)v + 3) * 4;
            if (contrast < INT32_MIN || contrast > INT32_MAX) return -1;
            ret = camera_set_ctrl(cam, V4L2_CID_CONTRAST, (int32_t)contrast);
            if (ret == 0) cam->contrast = v;
            return ret;
        }
        case 38:  // reset, in the order white balance, brightness, exposure, contrast
        {
            int result = camera_image_setting(17, 0);
            // The results are joined with or, so each setting is tried even after a failure, and 0
            // means that all four worked.
            result |= camera_image_setting(22, 0);
            result |= camera_image_setting(18, 0);
            result |= camera_image_setting(23, 0);
            return result;
        }
        default:
            return -1;
    }
}
