/*
 * Keeps the LED's files open from start-up and turns mode, blink and switch requests into short
 * text writes on them. led_init must succeed first: until then the setters return -1. The mode is
 * kept in memory and gates the blink writes, while switch writes go through in every mode.
 */
#include "core/led.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "core/cmd_server.h"
#include "core/sys_hooks.h"
#include "core/sys_path.h"

namespace {

// Set once at start-up, before any other thread exists.
led_t *g_led = nullptr;
// Atomic because blinking, mode queries and mode changes share it without a lock.
std::atomic<int> g_led_mode{LED_MODE_ON};

int led_open(const char *name) {
    char board[128];
    snprintf(board, sizeof board, "%s%s", LED_DIR, name);
    return open(sys_path(board).s, O_WRONLY | O_CLOEXEC);
}

int led_write(int fd, const char *text) {
    // A file that could not be opened has a negative descriptor and ends here as an ordinary
    // failure.
    if (fd < 0) return -1;
    size_t len = strlen(text);
    return write(fd, text, len) == (ssize_t)len ? 0 : -1;
}

int led_mode_get(int *mode) {
    if (g_led == nullptr || mode == nullptr) return -1;
    *mode = g_led_mode;
    return 0;
}

// Command 32: PARAM is the mode; no reply.
int led_set_cmd_handler(cmd_request_t *req) {
    if (req->param == nullptr || !json_object_is_type(req->param, json_type_int)) return -1;
    int64_t mode = json_object_get_int64(req->param);
    // The range is tested in 64 bits before the cast, which could otherwise turn 4294967296 into
    // mode 0.
    return mode >= 0 && mode <= 2 ? led_mode_set((int)mode) : -1;
}

cmd_node_t s_led_cmds[] = {
    {CMD_LED_SET, led_set_cmd_handler, nullptr},
};

}  // namespace

int led_init(void) {
    if (g_led != nullptr) {
        printf("%s: already been initialized!\n", "led_init");
        return -1;
    }
    led_t *led = static_cast<led_t *>(calloc(1, sizeof *led));
    if (led == nullptr) return -1;
    // Only the switch file is required; without the other two, start-up goes on and their writes
    // fail.
    led->switch_fd = led_open("switch");
    if (led->switch_fd < 0) {
        printf("%s error: cannot find led device!\n", "led_init");
        free(led);
        return -1;
    }
    led->blink_fd = led_open("blink");
    led->default_state_fd = led_open("default_state");
    g_led = led;
    led_mode_set(LED_MODE_ON);
    sys_hooks()->led_mode_get = led_mode_get;
    return cmd_register(s_led_cmds, (int)(sizeof s_led_cmds / sizeof s_led_cmds[0]));
}

int led_mode_set(int mode) {
    if (g_led == nullptr) return -1;
    // Touches no file, so it works without default_state.
    if (mode == LED_MODE_OFF) {
        g_led_mode = LED_MODE_OFF;
        g_led->mode = LED_MODE_OFF;
        return 0;
    }
    if (mode != LED_MODE_ON && mode != LED_MODE_DARK) return -1;
    // Written before the mode is stored, so a failed write leaves the old mode in force.
    if (led_write(g_led->default_state_fd, mode == LED_MODE_ON ? "1" : "0") != 0) return -1;
    g_led_mode = mode;
    g_led->mode = mode;
    return 0;
}

int led_blink_set(int value) {
    if (g_led == nullptr || g_led_mode == LED_MODE_OFF) return -1;
    char text[16];
    snprintf(text, sizeof text, "%02x", (unsigned)value & 0xffu);
    return led_write(g_led->blink_fd, text);
}

int led_switch_set(int value) {
    if (g_led == nullptr) return -1;
    char text[16];
    snprintf(text, sizeof text, "%x", (unsigned)value);
    return led_write(g_led->switch_fd, text);
}

led_t *led_get(void) {
    return g_led;
}
