// The camera setting commands (17, 18, 22, 23, 38) and the camera
// manager's start-up.
#include <json-c/json.h>
#include <stdint.h>
#include <stdio.h>

#include "core/cmd_server.h"
#include "core/sys_hooks.h"
#include "media/camera_internal.h"

namespace {

// PARAM is a bare JSON integer; anything else answers -1.
int camera_setting_cmd_handler(cmd_request_t *req) {
    int result = -1;
    if (req->id == CMD_IMAGE_RESET) {
        result = camera_image_setting(CMD_IMAGE_RESET, 0);
    } else if (req->param != nullptr && json_object_is_type(req->param, json_type_int)) {
        // json-c clamps integers beyond 64 bits; the setting refuses
        // anything outside 32 bits.
        result = camera_image_setting(req->id, json_object_get_int64(req->param));
    }
    cmd_response(result, req);
    return result;
}

cmd_node_t s_camera_cmds[] = {
    {CMD_IMAGE_RESET, camera_setting_cmd_handler, nullptr},
    {CMD_SET_AWB, camera_setting_cmd_handler, nullptr},
    {CMD_SET_AE, camera_setting_cmd_handler, nullptr},
    {CMD_SET_BHT, camera_setting_cmd_handler, nullptr},
    {CMD_SET_CTS, camera_setting_cmd_handler, nullptr},
};

// The settings query reports the last accepted values of camera 0.
int camera_image_get(int *awb, int *ae, int *cts, int *bht) {
    camera_device_t *cam = camera_get_video_device(CAMERA_MAIN_ID);
    if (cam == nullptr) return -1;
    *awb = cam->white_balance;
    *ae = cam->exposure_step;
    *cts = cam->contrast;
    *bht = cam->brightness;
    return 0;
}

}  // namespace

int camera_cmd_register(void) {
    sys_hooks()->camera_image_get = camera_image_get;
    return cmd_register(s_camera_cmds, (int)(sizeof(s_camera_cmds) / sizeof(s_camera_cmds[0])));
}
