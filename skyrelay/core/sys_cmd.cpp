/*
 * Answers the app's clock-setting command and its status query, and lists them with the firmware
 * upload handler in the table that sys_cmd_register hands to the command server. A clock request
 * goes field by field through member_int, then to system_date_time_set, and its result returns
 * through cmd_response. A status query gathers hook values, Wi-Fi parameters and the firmware
 * version into one JSON tree, sends it and logs a masked copy.
 */
#include "core/sys_cmd.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>

#include <json-c/json.h>

#include "core/cmd_server.h"
#include "core/firmware.h"
#include "core/sys_hooks.h"
#include "core/wifi.h"

// Fields follow struct tm: years since 1900, months from 0. mktime reads them in the process's
// time zone and normalises out-of-range values, so 31 April becomes 1 May instead of an error.
int system_date_time_set(struct tm *t) {
    if (t == nullptr) {
        printf("%s():%d-dt pointer is null\n", __func__, __LINE__);
        return -1;
    }
    // mktime rewrites the struct it is given; working on a copy leaves the caller's fields as they
    // came for the error message below.
    struct tm local = *t;
    local.tm_isdst = 0;
    time_t seconds = mktime(&local);
    if (seconds == (time_t)-1) {
        printf("%s():%d-do mktime error\n", __func__, __LINE__);
        printf("(Y-M-D_H-M-S)=(%d-%d-%d_%d-%d-%d)\n", t->tm_year, t->tm_mon, t->tm_mday, t->tm_hour,
               t->tm_min, t->tm_sec);
        return -1;
    }
    struct timeval tv;
    tv.tv_sec = seconds;
    tv.tv_usec = 0;
    if (settimeofday(&tv, nullptr) != 0) {
        printf("%s():%d-do settimeofday error\n", __func__, __LINE__);
        return -1;
    }
    return 0;
}

// An integer member of `obj`, minus `offset`, that fits an int.
static bool member_int(json_object *obj, const char *key, int offset, int *out) {
    json_object *v = nullptr;
    if (!json_object_object_get_ex(obj, key, &v) || !json_object_is_type(v, json_type_int))
        return false;
    // json-c saturates a number beyond 64 bits at the int64 limits: range
    // first, then the offset, so the subtraction cannot overflow.
    int64_t n = json_object_get_int64(v);
    if (n < INT_MIN || n > INT_MAX) return false;
    n -= offset;
    // YEAR 2024 with offset 1900 gives 124. A MONTH of -2147483648 passes the first test, but
    // minus 1 it is below INT_MIN and stops here.
    if (n < INT_MIN || n > INT_MAX) return false;
    *out = (int)n;
    return true;
}

// The chain of tests ends at the first member that is missing or not an integer; result then stays
// -1 and the clock is not touched. MONTH 3 is stored as tm_mon 2.
static int sys_date_time_set_cmd_handler(cmd_request_t *request) {
    json_object *p = request->param;
    struct tm t;
    memset(&t, 0, sizeof t);
    int result = -1;
    if (p != nullptr && json_object_is_type(p, json_type_object) &&
        member_int(p, "YEAR", 1900, &t.tm_year) && member_int(p, "MONTH", 1, &t.tm_mon) &&
        member_int(p, "DAY", 0, &t.tm_mday) && member_int(p, "HOUR", 0, &t.tm_hour) &&
        member_int(p, "MINUTE", 0, &t.tm_min) && member_int(p, "SECOND", 0, &t.tm_sec))
        result = system_date_time_set(&t);
    cmd_response(result, request);
    return result;
}

// A parameter that cannot be read is left out of the object. The caller takes over the reference.
static json_object *wifi_param_object(void) {
    json_object *wifi = json_object_new_object();
    char value[WIFI_PARAM_MAX + 1];
    memset(value, 0, sizeof value);
    if (wifiParmRead("ssid", value) == 0)
        json_object_object_add(wifi, "ssid", json_object_new_string(value));
    // Cleared again so that nothing of the SSID remains behind a shorter passphrase.
    memset(value, 0, sizeof value);
    if (wifiParmRead("wpa_passphrase", value) == 0)
        json_object_object_add(wifi, "pass_phrase", json_object_new_string(value));
    return wifi;
}

static int sys_param_get_cmd_handler(cmd_request_t *request) {
    const sys_hooks_t *hooks = sys_hooks();
    json_object *reply = json_object_new_object();
    json_object *param = json_object_new_object();
    json_object_object_add(reply, "CMD", json_object_new_int(request->id));

    int mode = 0;
    // An absent hook or a non-zero return leaves the key out, so the app can tell "unknown" from a
    // mode of 0.
    if (hooks->led_mode_get != nullptr && hooks->led_mode_get(&mode) == 0)
        json_object_object_add(param, "M_LED_MODE", json_object_new_int(mode));
    int awb = 0, ae = 0, cts = 0, bht = 0;
    if (hooks->camera_image_get != nullptr && hooks->camera_image_get(&awb, &ae, &cts, &bht) == 0) {
        json_object_object_add(param, "M_AWB", json_object_new_int(awb));
        json_object_object_add(param, "M_AE", json_object_new_int(ae));
        json_object_object_add(param, "M_CTS", json_object_new_int(cts));
        json_object_object_add(param, "M_BHT", json_object_new_int(bht));
    }
    json_object_object_add(param, "Wifi_Param", wifi_param_object());
    // Unlike the optional keys, M_CARD is sent even without a card hook, then with "online" 0.
    json_object *card = json_object_new_object();
    if (hooks->card_status_add != nullptr)
        hooks->card_status_add(card);
    else
        json_object_object_add(card, "online", json_object_new_int(0));
    json_object_object_add(param, "M_CARD", card);
    json_object_object_add(param, "FirmWare", json_object_new_string(SYS_FIRMWARE_VERSION));

    json_object_object_add(reply, "PARAM", param);
    json_object_object_add(reply, "RESULT", json_object_new_int(0));
    cmd_json_send(request->socket, reply);

    const char *text = json_object_to_json_string_ext(reply, JSON_C_TO_STRING_SPACED);
    static char shown[4096];  // command server thread only
    cmd_log_mask(text, shown, sizeof shown);
    printf("%s: %s\n", "sys_param_get_cmd_handler", shown);
    // Each add passed the child's reference to its parent, so this one put releases the whole
    // tree. It comes last because `text` belongs to `reply`.
    json_object_put(reply);
    return 0;
}

static cmd_node_t s_sys_cmds[] = {
    {CMD_SET_DATE_TIME, sys_date_time_set_cmd_handler, nullptr},
    {CMD_SYS_PARAM_GET, sys_param_get_cmd_handler, nullptr},
    {CMD_FIRMWARE_UPLOAD, firmware_upload_cmd_handler, nullptr},
};

// The count comes from the array, so a new row needs no change here.
int sys_cmd_register(void) {
    return cmd_register(s_sys_cmds, (int)(sizeof s_sys_cmds / sizeof s_sys_cmds[0]));
}
