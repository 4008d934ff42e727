// What the input modules need from modules outside their layer: the flight
// modes, the motor test and frame type, the UWB coefficients, the mission
// single commands, the arming state, and the values the remote's telemetry
// replies carry. The owners install their functions with input_set_links;
// until then the defaults answer: the arming state of the sensing links
// (disarmed until installed there), no mission, mode 0, axis type
// 40, battery 0, no motion, no IMU report, and the actions do nothing.
// Actions of the lower layers (accelerometer calibration, image-process
// commands, the external device port, the Wi-Fi role) default to their real
// functions; tests replace them to count the calls.
#pragma once

#include <cstdint>

#include "input/radio_codec.h"
#include "sensing/att.h"

// Flight-mode requests of the remote's keys and commands.
enum RemoteModeAction : uint8_t {
    REMOTE_TAKEOFF = 1,
    REMOTE_STOP = 2,
    REMOTE_LAND = 3,
    REMOTE_LOCAL360_TOGGLE = 5,  // position hold <-> local 360
    REMOTE_FLIP = 6,
    REMOTE_CIRCLE = 8,
    REMOTE_JUMP_TOGGLE = 9,  // position hold <-> jump
    REMOTE_LAND_KEEP_TARGETS = 10,
    REMOTE_LOCAL360 = 11,
    REMOTE_JUMP = 12,
    REMOTE_POSITION_HOLD = 37,
};

struct input_links_t {
    void (*attitude)(att_record_t *out);  // the attitude estimator's record
    int (*armed)();
    int (*mission_running)();
    void (*mode_action)(RemoteModeAction action);
    // Motor test: eight values 0..1 and a duration (0 stops the test).
    void (*motor_test)(const float values[8], float duration_s);
    void (*frame_type)(uint8_t request);
    void (*uwb_coefficients)(float a, float b);
    // Remote commands that become mission single commands or mode settings
    // (14, 15, 16, 29, 40, 41, 42, 44): the code and its argument bytes.
    void (*mission_command)(uint8_t code, const uint8_t *args, int len);
    // Lower layers.
    void (*acc_calibration)();
    int (*image_command)(uint8_t cmd);
    int (*external_write)(const uint8_t *data, int len);  // framed AD FA ... sum
    int (*wifi_role)(int role);                           // 0 access point, 1 client
    int (*wifi_is_client)();
    // Telemetry values.
    float (*battery_level)();  // one byte, decivolts
    uint8_t (*mode_id)();
    uint8_t (*axis_type)();
    void (*motion)(radio_motion_reply_t *out);
    int (*imu_report)(uint8_t report[11]);  // 1 when a report is pending
};

// Installs `links` (null entries keep the defaults). The record is copied.
void input_set_links(const input_links_t *links);
const input_links_t *input_links();
