// Where the service's core calls into modules that are optional in a build:
// the live stream, the live-view camera, the LED, the camera settings, the
// card and the Wi-Fi signal report. Each module sets its entries once during
// start-up, on the main thread, before the command server starts; an entry
// left null means the module is absent and the core goes on without it.
#pragma once

struct json_object;

struct sys_hooks_t {
    // Live stream: raise the close request (app gone, low power) and clear
    // it (an app client was admitted).
    void (*live_close_request)(void);
    void (*live_close_clear)(void);
    // The camera of the live view: stop and start it (camera restart, low
    // power enter and exit).
    int (*live_camera_stop)(void);
    int (*live_camera_start)(void);
    // A command client was removed; its socket is about to be closed.
    void (*client_closed)(int socket);
    // Status query: the LED mode (0 and the mode when the LED is
    // initialised, else -1).
    int (*led_mode_get)(int *mode);
    // Status query: the camera's white balance, exposure, contrast and
    // brightness (0 when the camera exists, else -1).
    int (*camera_image_get)(int *awb, int *ae, int *cts, int *bht);
    // Status query and storage report: adds "online" and, when the card is
    // mounted and readable, "freeSpace", "usedSpace", "totalSpace" to `obj`.
    void (*card_status_add)(json_object *obj);
    // Stops a running recording now (the card is about to be unmounted).
    void (*record_stop)(void);
    // Run by the status thread every 2 s: the Wi-Fi signal-strength report.
    void (*signal_strength_report)(void);
};

// The service's one hook record.
sys_hooks_t *sys_hooks(void);
