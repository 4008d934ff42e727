// qvlink control messages of group 2 other than the stream rate and the
// flight command: app sticks, calibrations, motor test, head-free, the
// Wi-Fi role, external-device bytes, the addressed form and the motor code.
// A payload shorter than its layout is ignored (the table's minimum);
// extra bytes are ignored.
#include <cmath>
#include <cstring>

#include "control/motor.h"
#include "core/console.h"
#include "core/sysfiles.h"
#include "flight/mode_gate.h"
#include "input/rc.h"
#include "link/qvlink.h"
#include "link/qvlink_commands.h"
#include "sensing/hal.h"
#include "sensing/hal_stm8s.h"
#include "sensing/imu.h"
#include "sensing/links.h"
#include "sensing/mag.h"

namespace {

constexpr float MOTOR_TEST_MAX_S = 120.0f;

bool armed() {
    return sensing_links()->armed() != 0;
}

int16_t s16(const uint8_t *p) {
    int16_t v;
    memcpy(&v, p, 2);
    return v;
}

void run_motor_test(float duration, const float *values, int n) {
    if (!std::isfinite(duration)) return;
    float v[MOTOR_SLOTS] = {};
    for (int i = 0; i < n && i < MOTOR_SLOTS; i++) {
        if (!std::isfinite(values[i])) return;
        v[i] = values[i] < 0.0f ? 0.0f : (values[i] > 1.0f ? 1.0f : values[i]);
    }
    if (duration > MOTOR_TEST_MAX_S) duration = MOTOR_TEST_MAX_S;
    motor_test(1, duration, v);
}

}  // namespace

// 2/0: four int16 sticks in thousandths; the second is negated.
void qvlink_on_app_sticks(int, const qvlink_message_t *msg) {
    const uint8_t *p = msg->payload;
    rc_set_app_sticks(s16(p) / 1000.0f, -s16(p + 2) / 1000.0f, s16(p + 4) / 1000.0f,
                      s16(p + 6) / 1000.0f);
}

// 2/2: calibration requests, acknowledged first, ignored while armed.
void qvlink_on_calibration(int channel, const qvlink_message_t *msg) {
    qvlink_send_ack(channel, 2);
    if (armed()) return;
    int start = msg->payload[1] == 0 ? 1 : 0;
    if (msg->payload[0] == 0) imu_acc_calib_request(start);
    if (msg->payload[0] == 1) mag_calib_request(start);
}

// 2/6: float duration, then one float per motor (up to 8).
void qvlink_on_motor_test(int, const qvlink_message_t *msg) {
    float duration;
    memcpy(&duration, msg->payload, 4);
    float values[MOTOR_SLOTS] = {};
    int n = (msg->length - 4) / 4;
    if (n > MOTOR_SLOTS) n = MOTOR_SLOTS;
    memcpy(values, msg->payload + 4, static_cast<size_t>(n) * 4);
    run_motor_test(duration, values, MOTOR_SLOTS);
}

void qvlink_on_headfree(int, const qvlink_message_t *msg) {
    rc_set_headfree(msg->payload[0] != 0);
}

// 2/10: mode 1 joins the network named at offset 1 (20 bytes) with the
// passphrase from offset 21; mode 0 returns to the access point. Ignored
// while armed; the switch restarts the system.
void qvlink_on_wifi_role(int, const qvlink_message_t *msg) {
    if (armed()) return;
    const uint8_t *p = msg->payload;
    if (p[0] == 1 && !wifi_role_is_client()) {
        char ssid[21] = {};
        char phrase[65] = {};
        memcpy(ssid, p + 1, 20);
        int n = msg->length - 21;
        if (n > 64) n = 64;
        if (n > 0) memcpy(phrase, p + 21, static_cast<size_t>(n));
        wifi_set_role(1, ssid, phrase);
    } else if (p[0] == 0 && wifi_role_is_client()) {
        wifi_set_role(0, nullptr, nullptr);
    }
}

// 2/11: bytes for the external serial device.
void qvlink_on_ext_bytes(int, const qvlink_message_t *msg) {
    if (msg->length > 0) hal_extuart_write(msg->payload, msg->length);
}

// 2/15: device id, inner id, 16 bytes: handled as 2/inner when addressed
// here (never as another 2/15).
void qvlink_on_addressed(int channel, const qvlink_message_t *msg) {
    uint32_t id;
    memcpy(&id, msg->payload, 4);
    uint8_t inner = msg->payload[4];
    if (id != sysinfo_device_id() || inner == 15) return;
    qvlink_message_t m = {};
    m.group = QVLINK_GROUP_CONTROL;
    m.id = inner;
    m.sequence = msg->sequence;
    m.length = static_cast<uint8_t>(msg->length - 5);
    memcpy(m.payload, msg->payload + 5, m.length);
    qvlink_dispatch(channel, &m);
}

// 2/16: the motor code 250 while the stop mode is current.
void qvlink_on_motor_code(int, const qvlink_message_t *) {
    if (mode_get() == MODE_STOP) stm8s_send_code(250);
}

// 2/3 sub-commands 20 (motor test of eight bytes), 25 (motor group by axis
// type) and 27 (external-device bytes). Returns 1 when `payload` was one.
int qvlink_sub_command(const uint8_t *payload, int len) {
    uint8_t what = len > 0 ? payload[0] : 0;
    if (what == 20) {
        if (len < 9) return 1;
        float values[MOTOR_SLOTS];
        unsigned sum = 0;
        for (int i = 0; i < 8; i++) {
            values[i] = payload[1 + i] / 250.0f;
            sum += payload[1 + i];
        }
        run_motor_test(sum % 256 ? MOTOR_TEST_MAX_S : 0.0f, values, 8);
        return 1;
    }
    if (what == 25) {
        if (len >= 2 && !armed()) motor_set_axis_type(payload[1]);
        return 1;
    }
    if (what == 27) {
        if (len < 9) return 1;
        int n = payload[8];
        if (n > len - 1) n = len - 1;
        if (n > 0) hal_extuart_write(payload + 1, n);
        return 1;
    }
    return what >= 20 && what <= 27 ? 1 : 0;
}
