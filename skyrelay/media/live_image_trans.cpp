// Live image transmission: camera frames to the live H.264 stream.
//
// Hand-over between the encoder thread and the stream source (the live
// server's thread): the encoder thread gets an encoded frame, waits on
// *ready* (the source asked for a frame), fires the trigger, waits on *sent*
// (the source copied the frame) and puts the frame back. The frame is only
// read by the send function between trigger and *sent*.
#include "media/live_image_trans.h"

#include <atomic>
#include <errno.h>
#include <json-c/json.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "common/deadline.h"
#include "common/mutex_guard.h"
#include "core/action.h"
#include "core/cmd_server.h"
#include "core/ini.h"
#include "core/sys_event.h"
#include "core/sys_hooks.h"
#include "media/camera.h"
#include "media/frame_encode.h"

namespace {

// How long one wait of the encoder thread lasts before it looks at the
// running flag again, so that a stop never hangs on a stalled camera or a
// stream source that went away.
const int WAIT_SLICE_MS = 100;

// The live view's settings.
struct image_trans_ctx_t {
    camera_device_t *camera;  // the live-view camera
    int width;
    int height;
};

// One period of the encoder, from its start to its stop.
struct live_run_t {
    frame_encode_context_t *enc_ctx;
    FRM_OBJ *enc_obj;
    camera_device_t *camera;
    frm_out_info frame;         // current encoded frame
    bool frame_valid;           // got and not yet put back
    std::atomic<bool> running;  // cleared by the stop, read by both threads
    sem_t ready;                // the stream source wants a frame
    sem_t sent;                 // the stream source copied the frame
    pthread_t thread;
    bool finished;   // the thread no longer touches the run (s_frame_lock)
    bool abandoned;  // the stop did not wait for the thread: it frees the run
    pthread_cond_t finished_cond;
};

image_trans_ctx_t s_ctx;
// Serialises encoder start and stop.
pthread_mutex_t s_stop_lock = PTHREAD_MUTEX_INITIALIZER;
// Guards s_run and its frame against the send, ready and header functions,
// which run in the live server's thread.
pthread_mutex_t s_frame_lock = PTHREAD_MUTEX_INITIALIZER;
live_run_t *s_run;
// The context word, read without a lock by the commands.
std::atomic<frame_encode_context_t *> s_active_ctx{nullptr};  // read without the stop lock
// Set by the live server when a viewer joins; the encoder thread takes it
// before its next frame and makes that frame a key frame.
std::atomic<bool> s_key_frame_wanted{false};

// How long a stop waits for the encoder thread. A thread that waits for a
// camera without a time limit (the flow camera) and gets no frame is left
// behind; it frees its own run once the camera wakes it.
const int STOP_WAIT_MS = 1000;

wifi_trans_context_st *s_bridge;
pthread_mutex_t s_bridge_lock = PTHREAD_MUTEX_INITIALIZER;

int align16(int v) {
    return (v + 15) & ~15;
}

// Waits on a semaphore in slices; false once the encoder is stopping.
bool sem_wait_running(live_run_t *run, sem_t *sem) {
    while (run->running) {
        const struct timespec ts = common::deadline_in_ms(WAIT_SLICE_MS, CLOCK_REALTIME);
        if (sem_timedwait(sem, &ts) == 0) return run->running;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Bridge

int liver_status_cb(midliver_status_t *status) {
    wifi_trans_context_st *ctx = s_bridge;
    if (!status || !ctx) return -1;
    switch (status->code) {
        case MIDLIVER_STATUS_H264_START: {
            ctx->h264_trigger_id = (unsigned int)midLivergetTriggerId(MIDLIVER_TYPE_H264);
            printf("%s:H264TriggerID = 0x%x\r\n", "liver_status_cb", ctx->h264_trigger_id);
            if (ctx->liver_control1) ctx->liver_control1();
            midliver_header_t header = {nullptr, 0};
            if (ctx->liver_status) ctx->liver_status(&header);
            // The live server keeps its own copy of the header.
            midLiverSetStreamHeader(&header);
            break;
        }
        case MIDLIVER_STATUS_H264_HEADER:
            image_trans_probe_header();
            break;
        case MIDLIVER_STATUS_H264_QUIT:
            printf("LIVE_H264_IMG_QUIT\n");
            ctx->h264_trigger_id = 0;
            if (ctx->liver_control2) ctx->liver_control2();
            break;
        case MIDLIVER_STATUS_KEY_FRAME:
            image_trans_request_key_frame();
            break;
        case MIDLIVER_STATUS_FRAME_REQ:
            if (ctx->liver_ready) ctx->liver_ready();
            break;
        default:
            break;
    }
    return 0;
}

int wifi_trans_frame_reader(uint8_t *buf, unsigned int capacity) {
    wifi_trans_context_st *ctx = s_bridge;
    if (!ctx || !ctx->liver_send) return 0;
    return ctx->liver_send(buf, capacity);
}

}  // namespace

wifi_trans_context_st *wifi_trans_create(void) {
    common::MutexGuard guard(s_bridge_lock);
    if (s_bridge) return s_bridge;
    wifi_trans_context_st *ctx = (wifi_trans_context_st *)calloc(1, sizeof *ctx);
    if (!ctx) {
        guard.unlock();
        printf("%s:malloc wifi_trans_context_st error\n", "wifi_trans_create");
        return nullptr;
    }
    s_bridge = ctx;
    guard.unlock();
    // Callbacks first, so that no client meets a server without them.
    midLiverRegisterStatusCb(liver_status_cb);
    midLiverRegisterFrameReader(wifi_trans_frame_reader, MIDLIVER_TYPE_H264);
    midLiverRegisterHeader(nullptr, nullptr, MIDLIVER_TYPE_H264);
    midLiverStart();
    return ctx;
}

int wifi_trans_register_liver_control(wifi_trans_context_st *ctx, int type, liver_control_fn fn) {
    if (!ctx || !fn) {
        printf("%s:liver control invalid param\n", "wifi_trans_register_liver_control");
        return -1;
    }
    if (type == LIVER_CONTROL_START)
        ctx->liver_control1 = fn;
    else if (type == LIVER_CONTROL_STOP)
        ctx->liver_control2 = fn;
    return 0;
}

int wifi_trans_register_liver_status(wifi_trans_context_st *ctx, liver_status_fn fn) {
    if (!ctx || !fn) {
        printf("%s:invalid param\n", "wifi_trans_register_liver_status");
        return -1;
    }
    ctx->liver_status = fn;
    return 0;
}

int wifi_trans_register_liver_send(wifi_trans_context_st *ctx, liver_send_fn fn) {
    if (!ctx || !fn) {
        printf("%s:invalid param\n", "wifi_trans_register_liver_send");
        return -1;
    }
    ctx->liver_send = fn;
    return 0;
}

int wifi_trans_register_liver_ready(wifi_trans_context_st *ctx, liver_ready_fn fn) {
    if (!ctx || !fn) {
        printf("%s:invalid param\n", "wifi_trans_register_liver_ready");
        return -1;
    }
    ctx->liver_ready = fn;
    return 0;
}

unsigned int wifi_trans_get_trigger_id(wifi_trans_context_st *ctx) {
    return ctx ? ctx->h264_trigger_id : 0;
}

int wifi_trans_trigger(wifi_trans_context_st *ctx) {
    if (!ctx) {
        printf("%s:invalid param\n", "wifi_trans_trigger");
        return -1;
    }
    if (ctx->h264_trigger_id != 0) midLiverTrigger(ctx->h264_trigger_id);
    return 0;
}

// ---------------------------------------------------------------------------
// Encoder

bool image_trans_active(void) {
    return s_active_ctx != nullptr;
}

int image_trans_bitrate(int width, int aligned_height) {
    int64_t units = (int64_t)width * aligned_height * 1024 / 921600;
    double bps = (double)units * 2.5 * 1024;
    return bps > INT32_MAX ? INT32_MAX : (int)bps;
}

bool image_trans_size_encodable(int64_t width, int64_t height) {
    // The encoder takes an even width; the height is rounded up to 16.
    int64_t aligned = (height + 15) / 16 * 16;
    return width >= IMAGE_TRANS_SIDE_MIN && width <= IMAGE_TRANS_SIDE_MAX && width % 2 == 0 &&
           height >= IMAGE_TRANS_SIDE_MIN && aligned <= IMAGE_TRANS_SIDE_MAX;
}

static void free_run(live_run_t *run) {
    sem_destroy(&run->ready);
    sem_destroy(&run->sent);
    pthread_cond_destroy(&run->finished_cond);
    frame_encode_destroy(run->enc_ctx, run->enc_obj);
    free(run);
}

static void *image_trans_routine(void *arg) {
    live_run_t *run = (live_run_t *)arg;
    camera_device_t *cam = run->camera;
    while (run->running) {
        camera_frame_t shot;
        int ret = camera_wait_frame_for(cam, &shot, WAIT_SLICE_MS);
        if (!run->running) break;
        if (ret == 1) continue;  // no frame yet: look at the running flag again
        if (ret != 0) {
            printf("%s:camera get frame error\r\n", "image_trans_routine");
            usleep(WAIT_SLICE_MS * 1000);
            continue;
        }
        if (s_key_frame_wanted.exchange(false)) {
            h264_params force;
            memset(&force, 0, sizeof force);
            force.flags = H264_PARAM_FORCE_IFRAME;
            force.force_iframe = 1;
            frame_encode_set_params(run->enc_ctx, run->enc_obj, &force);
        }
        if (frame_encode_input_by_phy(run->enc_ctx, run->enc_obj, shot.phys_addr) != 0) {
            printf("%s:encode one frame error\r\n", "image_trans_routine");
            continue;
        }
        frm_out_info out;
        memset(&out, 0, sizeof out);
        if (frame_encode_get_frame(run->enc_ctx, run->enc_obj, &out) != 0) {
            printf("%s:get a encode frame error\r\n", "image_trans_routine");
            continue;
        }
        {
            common::MutexGuard guard(s_frame_lock);
            run->frame = out;
            run->frame_valid = true;
        }

        if (sem_wait_running(run, &run->ready)) {
            wifi_trans_trigger(s_bridge);
            sem_wait_running(run, &run->sent);
        }

        common::MutexGuard guard(s_frame_lock);
        run->frame_valid = false;
        frame_encode_put_frame(run->enc_ctx, run->enc_obj);
        memset(&run->frame, 0, sizeof run->frame);
    }
    bool own;
    {
        common::MutexGuard guard(s_frame_lock);
        run->finished = true;
        own = run->abandoned;
        pthread_cond_broadcast(&run->finished_cond);
    }
    if (own) free_run(run);
    return nullptr;
}

namespace {

// The encoder configuration for the camera's frames at the live-view size.
frame_encode_config_t live_encode_config(camera_device_t *cam, int width, int height) {
    frame_encode_config_t cfg;
    memset(&cfg, 0, sizeof cfg);
    int32_t cam_width = 0, cam_height = 0, cam_fps = 0;
    camera_video_format(cam, &cam_width, &cam_height, &cam_fps);
    cfg.src_width = cam_width;
    cfg.src_height = align16(cam_height);
    cfg.dst_width = width;
    cfg.dst_height = align16(height);
    cfg.bitrate = image_trans_bitrate(width, cfg.dst_height);
    cfg.frame_rate = cam_fps;
    cfg.vbv_size = IMAGE_TRANS_VBV_SIZE;
    cfg.rate_word = cam_fps;
    cfg.last_word = 10;
    return cfg;
}

// A configured run on a new H.264 object, not started; null on failure
// (its messages printed).
live_run_t *live_run_create(camera_device_t *cam, const frame_encode_config_t &cfg) {
    frame_encode_context_t *ectx = frame_encode_context_get(FRAME_ENCODE_H264);
    FRM_OBJ *obj = nullptr;
    if (!ectx)
        printf("%s:get h264 frame encode context error\r\n", "h264_frame_encode_init");
    else if (!(obj = frame_encode_create(ectx)))
        printf("%s:create frame object error\r\n", "h264_frame_encode_init");
    live_run_t *run = obj ? (live_run_t *)calloc(1, sizeof *run) : nullptr;
    if (!run) {
        if (obj) frame_encode_destroy(ectx, obj);
        return nullptr;
    }
    frame_encode_config(ectx, obj, &cfg);
    run->enc_ctx = ectx;
    run->enc_obj = obj;
    run->camera = cam;
    run->running = true;
    sem_init(&run->ready, 0, 0);
    sem_init(&run->sent, 0, 0);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&run->finished_cond, &attr);
    pthread_condattr_destroy(&attr);
    return run;
}

void set_current_run(live_run_t *run) {
    common::MutexGuard guard(s_frame_lock);
    s_run = run;
}

}  // namespace

namespace {

// The live size from the settings; a size the encoder refuses gives the
// default (said when `say`).
void live_size(int *width, int *height, bool say) {
    *width = IMAGE_TRANS_DEFAULT_WIDTH;
    *height = IMAGE_TRANS_DEFAULT_HEIGHT;
    ini_image_trans_size_get(width, height);
    if (!image_trans_size_encodable(*width, *height)) {
        if (say)
            printf("image_trans: the size %dx%d cannot be encoded, the live view uses %dx%d\n",
                   *width, *height, IMAGE_TRANS_DEFAULT_WIDTH, IMAGE_TRANS_DEFAULT_HEIGHT);
        *width = IMAGE_TRANS_DEFAULT_WIDTH;
        *height = IMAGE_TRANS_DEFAULT_HEIGHT;
    }
}

}  // namespace

void image_trans_probe_header(void) {
    common::MutexGuard stop_guard(s_stop_lock);
    camera_device_t *cam = s_ctx.camera;
    if (s_active_ctx || !cam) return;  // a running encoder's header is stored already
    int width = 0, height = 0;
    live_size(&width, &height, false);
    const frame_encode_config_t cfg = live_encode_config(cam, width, height);
    frame_encode_context_t *ectx = frame_encode_context_get(FRAME_ENCODE_H264);
    FRM_OBJ *obj = ectx ? frame_encode_create(ectx) : nullptr;
    if (!obj) return;
    frame_encode_head_info head;
    memset(&head, 0, sizeof head);
    if (frame_encode_config(ectx, obj, &cfg) == 0 &&
        frame_encode_get_head_info(ectx, obj, &head) >= 0) {
        midliver_header_t header = {head.data, head.length};
        midLiverSetStreamHeader(&header);
    }
    frame_encode_destroy(ectx, obj);
}

void image_trans_frame_encode_init(void) {
    common::MutexGuard stop_guard(s_stop_lock);
    if (s_active_ctx.load() != nullptr) {
        printf("%s:image trans context maybe initialized\r\n", "image_trans_frame_encode_init");
        printf("%s:encode init error\n", "action_run_image_trans_start");
        return;
    }
    camera_device_t *cam = s_ctx.camera;
    if (!cam) {
        printf("%s:encode init error\n", "action_run_image_trans_start");
        return;
    }
    int width = 0, height = 0;
    live_size(&width, &height, true);
    s_ctx.width = width;
    s_ctx.height = height;
    const frame_encode_config_t cfg = live_encode_config(cam, width, height);
    printf("width = %d, height = %d, bit rate = %dbps\n", width, cfg.dst_height, cfg.bitrate);

    live_run_t *run = live_run_create(cam, cfg);
    if (!run) {
        printf("%s:encode init error\n", "action_run_image_trans_start");
        return;
    }
    set_current_run(run);
    s_active_ctx = run->enc_ctx;
    if (pthread_create(&run->thread, nullptr, image_trans_routine, run) != 0) {
        printf("%s:encode init error\n", "action_run_image_trans_start");
        set_current_run(nullptr);
        s_active_ctx = nullptr;
        free_run(run);
    }
}

void image_trans_frame_encode_exit(void) {
    common::MutexGuard stop_guard(s_stop_lock);
    if (s_active_ctx.load() == nullptr) {
        printf("%s:image trans context maybe stopped\n", "image_trans_frame_encode_exit");
        return;
    }
    live_run_t *run = s_run;
    run->running = false;
    sem_post(&run->ready);
    sem_post(&run->sent);
    // From here on the live server's thread no longer reaches this run.
    bool finished;
    {
        common::MutexGuard guard(s_frame_lock);
        s_run = nullptr;
        const struct timespec until = common::deadline_in_ms(STOP_WAIT_MS);
        int rc = 0;
        while (!run->finished && rc != ETIMEDOUT)
            rc = pthread_cond_timedwait(&run->finished_cond, &s_frame_lock, &until);
        finished = run->finished;
        if (!finished) run->abandoned = true;
    }
    if (finished) {
        pthread_join(run->thread, nullptr);
        free_run(run);
    } else {
        printf("%s:encoder thread still waits for its camera, it ends on the next frame\n",
               "image_trans_frame_encode_exit");
        pthread_detach(run->thread);
    }
    s_active_ctx = nullptr;
}

int image_trans_copy_frame(const frm_out_info *f, uint8_t *buf, unsigned int capacity) {
    if (f->size0 >= capacity) {
        printf("%s error! p_frm_out_info->size0 = %d!\r\n", "image_trans_send_frame",
               (int)f->size0);
        return 0;
    }
    memcpy(buf, f->data0, f->size0);
    unsigned int n = f->size0;
    if (f->size1 != 0) {
        unsigned int more = f->size1;
        if ((uint64_t)f->size0 + f->size1 >= capacity) more = capacity - f->size0;
        memcpy(buf + n, f->data1, more);
        n += more;
    }
    return (int)n;
}

void image_trans_request_key_frame(void) {
    s_key_frame_wanted = true;
}

int image_trans_send_frame(uint8_t *buf, unsigned int capacity) {
    int n = 0;
    common::MutexGuard guard(s_frame_lock);
    live_run_t *run = s_run;
    if (run && run->frame_valid) n = image_trans_copy_frame(&run->frame, buf, capacity);
    if (run) sem_post(&run->sent);
    return n;
}

int image_trans_ready(void) {
    common::MutexGuard guard(s_frame_lock);
    if (s_run) sem_post(&s_run->ready);
    return 0;
}

int image_trans_get_head_info(midliver_header_t *out) {
    if (!out) return 0;
    common::MutexGuard guard(s_frame_lock);
    if (s_run) {
        frame_encode_head_info head;
        memset(&head, 0, sizeof head);
        if (frame_encode_get_head_info(s_run->enc_ctx, s_run->enc_obj, &head) >= 0) {
            out->data = head.data;
            out->len = head.length;
        }
    }
    return 0;
}

void image_trans_camera_set(camera_device_t *cam) {
    s_ctx.camera = cam;
}

// ---------------------------------------------------------------------------
// Camera and commands

int image_trans_camera_init(int id) {
    camera_device_t *cam = camera_get_video_device(id);
    if (!cam) {
        printf("%s:get camera device error\n", "image_trans_camera_init");
        return -1;
    }
    int ret = camera_dev_start(cam);
    if (ret == 0) s_ctx.camera = cam;
    return ret;
}

int image_trans_liver_init(void) {
    wifi_trans_context_st *ctx = wifi_trans_create();
    if (!ctx) return -1;
    wifi_trans_register_liver_status(ctx, image_trans_get_head_info);
    wifi_trans_register_liver_send(ctx, image_trans_send_frame);
    wifi_trans_register_liver_ready(ctx, image_trans_ready);
    wifi_trans_register_liver_control(ctx, LIVER_CONTROL_START, image_trans_frame_encode_init);
    wifi_trans_register_liver_control(ctx, LIVER_CONTROL_STOP, image_trans_frame_encode_exit);
    return 0;
}

int image_trans_resolution_set(int width, int height) {
    if (image_trans_active()) {
        printf("image transfer is running\r\n");
        return -1;
    }
    // The size is read back from the settings at the next encoder start, so
    // a size that could not be written would never apply. Both keys change
    // in one rewrite of the file, or neither does.
    static const char *const keys[] = {"width", "height"};
    const ini_value_t values[] = {ini_int(width), ini_int(height)};
    if (ini_set_keys("image_trans", keys, values, 2) != 0) return -1;
    s_ctx.width = width;
    s_ctx.height = height;
    return 0;
}

int action_image_trans_camera_switch(int id) {
    for (int i = 0; i < 21 && image_trans_active(); i++) usleep(100 * 1000);
    if (image_trans_active()) {
        printf("%s: image trans is running......\n", "action_image_trans_camera_switch");
        return -1;
    }
    if (s_ctx.camera && camera_id(s_ctx.camera) == id) {
        printf("%s: same camera, do nonthing!\n", "action_image_trans_camera_switch");
        return -1;
    }
    return image_trans_camera_init(id);
}

static int image_trans_resolution_set_cmd_handler(cmd_request_t *req) {
    int result = -1;
    json_object *w = nullptr, *h = nullptr;
    if (req->param && json_object_is_type(req->param, json_type_object) &&
        json_object_object_get_ex(req->param, "width", &w) &&
        json_object_object_get_ex(req->param, "height", &h) &&
        json_object_is_type(w, json_type_int) && json_object_is_type(h, json_type_int)) {
        int64_t width = json_object_get_int64(w), height = json_object_get_int64(h);
        printf("%s: width=%d, height=%d\n", "image_trans_resolution_set_cmd_handler", (int)width,
               (int)height);
        if (width < 320 || width > 1280 || height < 240 || height > 720 ||
            !image_trans_size_encodable(width, height))
            printf("unsupported format!\n");
        else
            result = image_trans_resolution_set((int)width, (int)height);
    }
    cmd_response(result, req);
    return result;
}

static int image_trans_camera_switch_cmd_handler(cmd_request_t *req) {
    int result = -1;
    if (req->param && json_object_is_type(req->param, json_type_int)) {
        int64_t id = json_object_get_int64(req->param);
        if (id >= INT32_MIN && id <= INT32_MAX) result = action_image_trans_camera_switch((int)id);
    }
    cmd_response(result, req);
    return result;
}

// ---------------------------------------------------------------------------
// The action

static int action_run_image_trans(action_obj_t *, int) {
    if (image_trans_camera_init(0) == 0) image_trans_liver_init();
    sys_event_loop();
    return 0;
}

static int action_run_exit_image_trans(action_obj_t *, void *) {
    printf("action_run_exit_image_trans\n");
    image_trans_frame_encode_exit();
    return 0;
}

static int live_camera_stop(void) {
    return s_ctx.camera ? camera_dev_stop(s_ctx.camera) : -1;
}

static int live_camera_start(void) {
    return s_ctx.camera ? camera_dev_start(s_ctx.camera) : -1;
}

static action_obj_t s_action = {
    "action image_trans",
    action_run_image_trans,
    nullptr,
    action_run_exit_image_trans,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

static cmd_node_t s_cmds[] = {
    {CMD_CAMERA_SWITCH, image_trans_camera_switch_cmd_handler, nullptr},
    {CMD_RESOLUTION_SET, image_trans_resolution_set_cmd_handler, nullptr},
};

int action_image_trans_register(void) {
    action_register(&s_action);
    sys_hooks_t *hooks = sys_hooks();
    hooks->live_close_request = midLiverRequestClose;
    hooks->live_close_clear = midLiverClearClose;
    hooks->live_camera_stop = live_camera_stop;
    hooks->live_camera_start = live_camera_start;
    if (!action_find("action image_trans")) {
        printf("get action image_trans error!\n");
        return -1;
    }
    cmd_register(s_cmds, (int)(sizeof s_cmds / sizeof s_cmds[0]));
    return 0;
}
