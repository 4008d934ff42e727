/*
 * Answers the upload command in one of two ways: a zero "upload" kills the two named processes,
 * any other number runs the installer script and reboots if that succeeded. The handler replies
 * once on every path, and the reply goes out before the reboot is spawned, while the connection
 * still exists.
 */
#include "core/firmware.h"

#include <json-c/json.h>
#include <stdio.h>
#include <unistd.h>

#include "core/led.h"
#include "core/sys_path.h"
#include "core/sys_spawn.h"

namespace {

// The text belongs to the json object, so it is usable only while the request's param lives. Null
// covers a missing member and one of another type.
const char *member_text(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_string))
        return nullptr;
    return json_object_get_string(v);
}

void flash_flush(void) {
    sync();
    // The file systems are written out first, so that the device flush that follows also covers
    // what sync has just handed down.
    sys_path_t dev = sys_path("/dev/mtdblock4");
    const char *argv[] = {"blockdev", "--flushbufs", dev.s, nullptr};
    sys_spawn(argv);
}

}  // namespace

int firmware_update(const char *version, const char *checksum) {
    if (version == nullptr || checksum == nullptr) return -1;
    sys_path_t script = sys_path(FIRMWARE_SCRIPT);
    const char *argv[] = {"nice", "-n", "-19", script.s, version, checksum, nullptr};
    // sys_spawn gives the exit status, 128 + the signal of a killed script,
    // or -1 when nothing could be started: only 0 is success.
    if (script.s[0] == '\0' || sys_spawn(argv) != 0) {
        printf("%s failed!\n", "firmware_update");
        return -1;
    }
    flash_flush();
    return 0;
}

int firmware_upload_cmd_handler(cmd_request_t *req) {
    json_object *p = req->param;
    json_object *upload = nullptr;
    if (p == nullptr || !json_object_is_type(p, json_type_object) ||
        !json_object_object_get_ex(p, "upload", &upload) ||
        !json_object_is_type(upload, json_type_int)) {
        cmd_response(0, req);
        return 0;
    }
    if (json_object_get_int64(upload) == 0) {
        const char *argv[] = {"killall", "-q", "pilot", "flow", nullptr};
        sys_spawn(argv);
        cmd_response(0, req);
        return 0;
    }
    const char *ver = member_text(p, "ver");
    const char *md5 = member_text(p, "md5");
    if (ver == nullptr || md5 == nullptr) {
        cmd_response(0, req);
        return 0;
    }
    // The install blocks this thread, so the blinking lasts as long as the script; the LED is
    // reset after a failure too.
    led_blink_set(0xff);
    int result = firmware_update(ver, md5);
    led_blink_set(0x00);
    led_switch_set(0);
    cmd_response(result, req);
    if (result == 0) {
        const char *argv[] = {"reboot", nullptr};
        sys_spawn(argv);
    }
    return result;
}
