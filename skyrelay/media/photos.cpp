// Photo bursts (see photos.h).
#include "media/photos.h"

#include <json-c/json.h>
#include <new>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "core/action.h"
#include "core/catalogue.h"
#include "core/cmd_server.h"
#include "core/led.h"
#include "core/storage.h"
#include "core/sys_path.h"
#include "media/camera.h"
#include "media/frame_encode.h"

namespace {

// Takes bursts of still photos on command and saves each one as a JPEG with a separate thumbnail
// file. The command handler turns the JSON parameters into a request on its own stack, hands it to
// the action framework and answers with the result left in it. The run slot reaches the same burst
// function with a bare count. The camera enters picture mode once around the whole burst, while
// the encoder object lives for one shot and is shared through the context.
constexpr int kMaxPhotos = 15;
constexpr int64_t kParamClamp = 1000000;

// One request: what command 11 asked for and what came of it.
struct take_photos_request_t {
    int32_t num;
    int32_t delay;
    // Filled in by the asynchronous slot; the plain run slot returns its result directly instead.
    int result;
};

// The camera and the encoder context serve the whole burst; `obj` is set only while one shot is
// being encoded.
struct take_photos_context_t {
    frame_encode_context_t *jpeg_ctx = nullptr;
    FRM_OBJ *obj = nullptr;
    camera_device_t *camera = nullptr;
};

// A signal ends nanosleep early and leaves the remaining time in `ts`, so the loop sleeps just the
// rest. `s` must not be negative: the call would fail each time and the loop would not end.
void sleep_s(int s) {
    struct timespec ts = {s, 0};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

// Once a second the switch state, off first in mode 1; then the mode's state.
void countdown(int delay) {
    if (delay <= 0) return;
    led_t *led = led_get();
    if (led == nullptr) {
        sleep_s(delay);
        return;
    }
    int mode = led->mode;
    // With delay 3, mode 1 switches 0, 1, 0 and ends on 1; the other modes switch 1, 0, 1 and end
    // on 0.
    int state = mode == LED_MODE_ON ? 0 : 1;
    for (int i = 0; i < delay; i++) {
        led_switch_set(state);
        state ^= 1;
        sleep_s(1);
    }
    led_switch_set(mode == LED_MODE_ON ? 1 : 0);
}

// "YYYY:MM:DD hh:mm:ss" of the local time, false when the clock cannot be read.
bool exif_date_time(char *out, size_t size) {
    time_t now = time(nullptr);
    if (now == (time_t)-1) {
        printf("time() error!\n");
        return false;
    }
    struct tm tm;
    if (localtime_r(&now, &tm) == nullptr) {
        printf("local time error!\n");
        return false;
    }
    snprintf(out, size, "%d:%02d:%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec);
    return true;
}

// Writes the pieces to `path` and lists it; a file written short is removed.
bool save_file(const char *path, const uint8_t *a, size_t na, const uint8_t *b, size_t nb,
               const char *func) {
    FILE *f = user_file_open(path, "wb");
    if (f == nullptr) {
        printf("%s():open %s file fail\n", func, path);
        return false;
    }
    // A null `b` means there is no second piece. If the first piece comes up short, the second is
    // not attempted.
    bool ok =
        user_file_write(a, 1, na, f) == na && (b == nullptr || user_file_write(b, 1, nb, f) == nb);
    // The path is passed on only after a full write. The close result counts too, because buffered
    // bytes may fail to reach the card only at this point.
    int rc = user_file_close(ok ? path : nullptr, f);
    if (!ok || rc != 0) {
        printf("%s():write %s file fail\n", func, path);
        unlink(sys_path(path).s);
        return false;
    }
    return true;
}

// The date text lives in the caller's buffer because the configuration holds just a pointer to it;
// that buffer has to outlast the encoding. A clock that cannot be read leaves the date null and
// does not stop the photo.
bool configure(take_photos_context_t *c, char *date_time, size_t size) {
    frame_encode_config_t cfg{};
    camera_image_format(c->camera, &cfg.src_width, &cfg.src_height);
    cfg.dst_width = cfg.src_width;
    cfg.dst_height = cfg.src_height;
    cfg.thumb_enable = 1;
    cfg.thumb_width = 320;
    cfg.thumb_height = 240;
    cfg.exif_make = "QUORVANIX";
    cfg.exif_model = "VX210";
    cfg.exif_datetime = exif_date_time(date_time, size) ? date_time : nullptr;
    return frame_encode_config(c->jpeg_ctx, c->obj, &cfg) == 0;
}

// Encodes the still frame and saves the photo and its thumbnail.
bool encode_and_save(take_photos_context_t *c) {
    const char *func = "action_take_photos_routine";
    char date_time[64];
    if (!configure(c, date_time, sizeof date_time)) return false;
    camera_frame_t still{};
    if (camera_last_frame(c->camera, &still) != 0 ||
        frame_encode_input_by_phy(c->jpeg_ctx, c->obj, still.phys_addr) != 0) {
        printf("%s:encode one frame error\n", func);
        return false;
    }
    char name[128];
    if (user_file_name_generate(FOLDER_PHOTO, name) != 0) return false;
    // The thumbnail takes the photo's file name in its own folder, so the two can be matched. A
    // name without a slash is used whole.
    const char *base = strrchr(name, '/') != nullptr ? strrchr(name, '/') + 1 : name;
    char thumb_path[160];
    snprintf(thumb_path, sizeof thumb_path, "%s%s", USER_FOLDER_PHOTO_THUMB, base);
    frm_out_info thumb{};
    if (frame_encode_get_thumbnail(c->jpeg_ctx, c->obj, &thumb) != 0 || thumb.size0 == 0) {
        printf("%s:get a thumbnail encode frame error\n", func);
        return false;
    }
    if (!save_file(thumb_path, thumb.data0, thumb.size0, nullptr, 0, "action_save_a_photo_thumb"))
        return false;
    printf("save photo thumb file %s success \n", thumb_path);
    frm_out_info pic{};
    // The thumbnail is already on the card here, so each later failure deletes it; otherwise it
    // would remain without its photo.
    if (frame_encode_get_frame(c->jpeg_ctx, c->obj, &pic) != 0) {
        printf("%s:get a encode frame error\n", func);
        user_file_delete(thumb_path);
        return false;
    }
    bool ok = save_file(name, pic.data0, pic.size0, pic.data1, pic.data1 != nullptr ? pic.size1 : 0,
                        "action_save_a_photo");
    // The frame goes back only after both pieces are written, and also when saving failed. A
    // failure here is printed but does not change the result.
    if (frame_encode_put_frame(c->jpeg_ctx, c->obj) != 0)
        printf("%s:put a encode frame error\n", func);
    if (!ok) {
        user_file_delete(thumb_path);
        return false;
    }
    printf("save photo file %s success \n", name);
    return true;
}

// Video is stopped on entry and restarted by the caller.
int take_photos_routine(take_photos_context_t *c, int num) {
    const char *func = "action_take_photos_routine";
    int result = 0;
    for (int i = 0; i < num; i++) {
        int ret = camera_take_picture_start(c->camera);
        if (ret < 0) {
            printf("%s: take picture error!\n", func);
            return ret;
        }
        c->obj = frame_encode_create(c->jpeg_ctx);
        if (c->obj == nullptr) {
            printf("%s:create frame object error\n", "frame_encode_jpeg_encode_init");
            printf("%s:frame encode jpeg init error\n", func);
            result = -1;
        } else {
            if (!encode_and_save(c)) result = -1;
            frame_encode_destroy(c->jpeg_ctx, c->obj);
            c->obj = nullptr;
        }
        // Unmapped after the encoder object is gone, since the encoder reads the still from the
        // camera's memory by physical address.
        camera_buf_unmap(c->camera);
    }
    return result;
}

// The countdown runs before the checks, so a refused count is reported only after the delay. Count
// and card space are both checked before the camera is touched, so a refusal there leaves the
// video stream alone.
int action_run_take_photos_request(take_photos_request_t *req) {
    const char *func = "action_run_take_photos";
    countdown(req->delay);
    if (req->num < 1 || req->num > kMaxPhotos) {
        printf("%s: invalid number!\n", func);
        sync();
        return -1;
    }
    led_t *led = led_get();
    if (led != nullptr && led->mode != LED_MODE_OFF) led_blink_set(req->num);
    if (card_space_low() != 0) {
        printf("card is not online or off-space!\n");
        sync();
        return -1;
    }
    take_photos_context_t ctx;
    ctx.camera = camera_get_video_device(CAMERA_MAIN_ID);
    if (ctx.camera == nullptr) {
        printf("camera_get_video_device failed!\n");
        printf("%s:action_jpeg_encode_init error\n", func);
        sync();
        return -1;
    }
    int result;
    if (camera_init_take_picture(ctx.camera) != 0) {
        printf("camera InitTakePicture failed!\n");
        printf("%s:action_jpeg_encode_init error\n", func);
        result = -1;
    } else if ((ctx.jpeg_ctx = frame_encode_context_get(FRAME_ENCODE_JPEG)) == nullptr) {
        printf("%s:get jpeg frame encode context error\n", "action_jpeg_encode_init");
        printf("%s:action_jpeg_encode_init error\n", func);
        result = -1;
    } else {
        result = take_photos_routine(&ctx, req->num);
    }
    // Every way out restarts the video stream.
    if (camera_exit_take_picture(ctx.camera) != 0) printf("camera ExitTakePicture failed!\n");
    sync();
    return result;
}

// The run slot: `arg` photos at once, no countdown.
int action_run_take_photos(action_obj_t *, int arg) {
    take_photos_request_t req{arg, 0, 0};
    return action_run_take_photos_request(&req);
}

// The return value only tells whether a request was there to run; a failed burst still returns 0
// and shows in `result`.
int action_run_asyn_take_photos(action_obj_t *, void *param, int) {
    printf("action_run_asyn_take_photos\n");
    take_photos_request_t *req = static_cast<take_photos_request_t *>(param);
    if (req == nullptr) return -1;
    req->result = action_run_take_photos_request(req);
    return 0;
}

action_obj_t s_photos_action = {
    "action take photos",
    action_run_take_photos,
    action_run_asyn_take_photos,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// A missing or non-integer member reads as 0, which the burst refuses as a count and takes as no
// countdown for the delay.
int32_t int_member(json_object *param, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(param, key, &v) || !json_object_is_type(v, json_type_int))
        return 0;
    int64_t x = json_object_get_int64(v);
    // Clamped before narrowing: 4294967297 would typically wrap to 1 and take a photo, but as
    // 1000000 it is refused as a count.
    if (x > kParamClamp) x = kParamClamp;
    if (x < -kParamClamp) x = -kParamClamp;
    return (int32_t)x;
}

int take_photos_cmd(cmd_request_t *req) {
    if (req->param == nullptr || !json_object_is_type(req->param, json_type_object)) {
        cmd_response(-1, req);
        return -1;
    }
    // The request is a local whose result is read right after the action call, so the burst has to
    // finish within that call. The client therefore gets its answer after the last photo.
    take_photos_request_t r{int_member(req->param, "num"), int_member(req->param, "delay"), -1};
    if (r.delay < 0) r.delay = 0;  // no countdown
    if (action_run_asyn(action_find("action take photos"), &r, 0) != 0) r.result = -1;
    cmd_response(r.result, req);
    return r.result;
}

cmd_node_t s_photos_cmds[] = {
    {CMD_TAKE_PHOTOS, take_photos_cmd, nullptr},
};

}  // namespace

int action_take_photos_register(void) {
    action_register(&s_photos_action);
    // The command is registered only once its action can be found, since the handler looks the
    // action up by name.
    if (action_find("action take photos") == nullptr) {
        printf("get action take photos error!\n");
        return -1;
    }
    return cmd_register(s_photos_cmds, (int)(sizeof s_photos_cmds / sizeof s_photos_cmds[0]));
}
