/*
 * Holds the table of functions through which the input code reaches other modules. The table
 * starts as a copy of the defaults, and an installation rebuilds it from those defaults plus the
 * caller's non-null entries. Callers can therefore call an entry without a null check.
 */
#include "input/links.h"

#include <cstring>

#include "core/sysfiles.h"
#include "sensing/hal.h"
#include "sensing/imu.h"
#include "sensing/links.h"

namespace {

int no() {
    return 0;
}
// Asks the sensing links at each call, so a function installed there later takes effect here too.
int armed() {
    return sensing_links()->armed();
}
void no_mode(RemoteModeAction) {}
void no_motor_test(const float *, float) {}
void no_frame_type(uint8_t) {}
void no_uwb(float, float) {}
void no_mission(uint8_t, const uint8_t *, int) {}
void calibrate() {
    imu_acc_calib_request(1);
}
int image_command(uint8_t cmd) {
    return img_trans_linux_send(cmd, 0, 0, 0, 0);
}
int wifi_role(int role) {
    return wifi_set_role(role, nullptr, nullptr);
}
float no_battery() {
    return 0.0f;
}
uint8_t mode_zero() {
    return 0;
}
uint8_t axis_40() {
    return 40;
}
void still(radio_motion_reply_t *m) {
    std::memset(m, 0, sizeof *m);
}
// With 0 the remote's reply code sends a motion reply in place of the IMU one.
int no_report(uint8_t *) {
    return 0;
}

// Filled by position, so the order must match input_links_t; several entries share a signature,
// and swapping those would still compile.
const input_links_t DEFAULTS = {
    att_get_record,
    armed,
    no,
    no_mode,
    no_motor_test,
    no_frame_type,
    no_uwb,
    no_mission,
    calibrate,
    image_command,
    hal_extuart_write_framed,
    wifi_role,
    wifi_role_is_client,
    no_battery,
    mode_zero,
    axis_40,
    still,
    no_report,
};

input_links_t g_links = DEFAULTS;

template <typename T>
void take(T *dst, T src) {
    if (src) *dst = src;
}

}  // namespace

void input_set_links(const input_links_t *l) {
    // Starting over from the defaults means entries of an earlier installation do not survive a
    // new one; null just restores the defaults.
    g_links = DEFAULTS;
    if (!l) return;
    take(&g_links.attitude, l->attitude);
    take(&g_links.armed, l->armed);
    take(&g_links.mission_running, l->mission_running);
    take(&g_links.mode_action, l->mode_action);
    take(&g_links.motor_test, l->motor_test);
    take(&g_links.frame_type, l->frame_type);
    take(&g_links.uwb_coefficients, l->uwb_coefficients);
    take(&g_links.mission_command, l->mission_command);
    take(&g_links.acc_calibration, l->acc_calibration);
    take(&g_links.image_command, l->image_command);
    take(&g_links.external_write, l->external_write);
    take(&g_links.wifi_role, l->wifi_role);
    take(&g_links.wifi_is_client, l->wifi_is_client);
    take(&g_links.battery_level, l->battery_level);
    take(&g_links.mode_id, l->mode_id);
    take(&g_links.axis_type, l->axis_type);
    take(&g_links.motion, l->motion);
    take(&g_links.imu_report, l->imu_report);
}

const input_links_t *input_links() {
    return &g_links;
}
