/*
 * Turns the four stored commands into one output per motor channel and writes them to the driver.
 * The setters only clamp and store; motor_update mixes the commands through the active frame's
 * factors and then picks the frame to send: test values, the zero frame of motor_stop, or the mix.
 * Geometry and factors are indexed by slot, outputs and test values by driver channel, and the
 * channel map joins the two. motor_init has to run after the group parameter has its value, since
 * the group is chosen only there.
 */
#include "control/motor.h"

#include <cmath>

#include "core/console.h"
#include "core/param.h"
#include "core/sysfiles.h"
#include "sensing/hal.h"
#include "sensing/mathlib.h"

namespace {

constexpr float OUT_MIN = 0.05f;
constexpr float OUT_MAX = 1.0f;
constexpr float RP_MAX = 0.9f;
constexpr float YAW_MAX = 0.35f;
constexpr float THRUST_MAX = 0.92f;
constexpr float DEBUG_PERIOD_S = 0.2f;

struct MotorGroup {
    int count;
    int axis_type;
    float angle[MOTOR_SLOTS];
    float dir[MOTOR_SLOTS];
    float channel[MOTOR_SLOTS];  // stored as floats, used as integers
};

// The one frame defined: an X quadcopter.
const MotorGroup GROUPS[] = {
    {4,
     40,
     {-45.0f, 45.0f, 145.0f, -145.0f, 0, 0, 0, 0},
     {-1.0f, 1.0f, -1.0f, 1.0f, 0, 0, 0, 0},
     {1.0f, 0.0f, 3.0f, 2.0f, 4.0f, 5.0f, 6.0f, 7.0f}},
};
constexpr int GROUP_COUNT = static_cast<int>(sizeof GROUPS / sizeof GROUPS[0]);

int default_armed() {
    return 0;
}

struct Motor {
    float group_count = 1.0f;  // bound to MOTOR__GROUP_NUM
    int8_t group = -1;         // active group index, -1 none
    uint8_t enabled = 1;
    float roll = 0, pitch = 0, yaw = 0, thrust = 0;
    float roll_f[MOTOR_SLOTS] = {}, pitch_f[MOTOR_SLOTS] = {}, yaw_f[MOTOR_SLOTS] = {};
    int channel[MOTOR_SLOTS] = {};
    float output[MOTOR_SLOTS] = {};  // by channel
    float sent[4] = {};
    float test[MOTOR_SLOTS] = {};  // by channel
    float test_duration = 0.0f, test_elapsed = 0.0f;
    float debug_timer = 0.0f;
    int (*armed)() = default_armed;
};

Motor g_motor;

// Null when the group is -1; active_count then gives 0 and mix leaves the outputs alone.
const MotorGroup *active_group() {
    return g_motor.group >= 0 && g_motor.group < GROUP_COUNT ? &GROUPS[g_motor.group] : nullptr;
}

int active_count() {
    const MotorGroup *g = active_group();
    return g ? g->count : 0;
}

void write_outputs(const float *out) {
    for (int k = 0; k < 4; k++) g_motor.sent[k] = out[k];
    hal_motor_write(out, 4);
}

// Each slot gets the thrust plus the other commands weighted by its factors. With roll 0.2, thrust
// 0.5 and the rest 0, slot 0 (roll factor 0.707) gets 0.641 and slot 1 (-0.707) gets 0.359.
void mix() {
    Motor &m = g_motor;
    const int n = active_count();
    float largest = 0.0f;
    for (int i = 0; i < n; i++) {
        float v = m.roll * m.roll_f[i] + m.pitch * m.pitch_f[i] + m.yaw * m.yaw_f[i] + m.thrust;
        if (v < 0.0f) v = 0.0f;
        m.output[m.channel[i]] = v;
        if (v > largest) largest = v;
    }
    for (int i = 0; i < n; i++) {
        float &v = m.output[m.channel[i]];
        // Scaling comes before the clamp, so the largest output lands on 1: with pitch 0.9 and
        // thrust 0.92, slots 0 and 1 reach 1.556 and slots 2 and 3 get 0.183, which become 1 and
        // 0.117.
        if (largest > 1.0f) v /= largest;
        v = constrain_f(v, OUT_MIN, OUT_MAX);
    }
}

void debug_line(float dt) {
    if (!console_debug_enabled(MOD_MOTOR)) return;
    Motor &m = g_motor;
    m.debug_timer += dt;
    if (m.debug_timer < DEBUG_PERIOD_S) return;
    m.debug_timer = 0.0f;
    console_debugf(MOD_MOTOR, "control(%3.3f,%3.3f,%3.3f,%3.3f) out(%3.3f,%3.3f,%3.3f,%3.3f)\r\n",
                   static_cast<double>(m.roll), static_cast<double>(m.pitch),
                   static_cast<double>(m.yaw), static_cast<double>(m.thrust),
                   static_cast<double>(m.sent[0]), static_cast<double>(m.sent[1]),
                   static_cast<double>(m.sent[2]), static_cast<double>(m.sent[3]));
}

// Exact comparison also turns away fractions and NaN, so the integer cast in motor_init only sees
// 0 or 1.
bool valid_group_count(float v) {
    return v == 0.0f || v == 1.0f;
}

}  // namespace

int motor_bind_params() {
    return param_set_var("MOTOR__GROUP_NUM", &g_motor.group_count);
}

int motor_init() {
    Motor &m = g_motor;
    const bool valid = valid_group_count(m.group_count);
    m.group = valid ? static_cast<int8_t>(static_cast<int>(m.group_count) - 1) : -1;
    if (!valid)
        console_errf(MOD_MOTOR, "MOTOR__GROUP_NUM %g invalid, output disabled\r\n",
                     static_cast<double>(m.group_count));
    for (int i = 0; i < MOTOR_SLOTS; i++) {
        m.roll_f[i] = m.pitch_f[i] = m.yaw_f[i] = 0.0f;
        m.channel[i] = i;
    }
    const MotorGroup *g = active_group();
    for (int i = 0; g && i < g->count; i++) {
        const double a = g->angle[i];
        // cos(a + 90) equals -sin(a), so positive roll raises the slots at negative angles: -45
        // gives +0.707 and 45 gives -0.707.
        m.roll_f[i] = static_cast<float>(std::cos((a + 90.0) * DEG_TO_RAD));
        m.pitch_f[i] = static_cast<float>(std::cos(a * DEG_TO_RAD));
        m.yaw_f[i] = g->dir[i];
        m.channel[i] = static_cast<int>(g->channel[i]);
        console_infof(MOD_MOTOR, "%d map:%2.0f ccw:%2.0f deg:%3.1f\r\n", i,
                      static_cast<double>(g->channel[i]), static_cast<double>(g->dir[i]), a);
    }
    // With no group the driver is never written, not even the stop frame.
    if (!g) m.enabled = 0;
    motor_stop();
    console_infof(MOD_MOTOR, "init group max:%d use:%d axis:%d\r\n", GROUP_COUNT, m.group + 1,
                  g ? g->axis_type : 0);
    return 1;
}

void motor_set_roll(float v) {
    g_motor.roll = constrain_f(v, -RP_MAX, RP_MAX);
}

void motor_set_pitch(float v) {
    g_motor.pitch = constrain_f(v, -RP_MAX, RP_MAX);
}

void motor_set_yaw(float v) {
    g_motor.yaw = constrain_f(v, -YAW_MAX, YAW_MAX);
}

void motor_set_thrust(float v) {
    g_motor.thrust = constrain_f(v, 0.0f, THRUST_MAX);
}

void motor_get_commands(float out[4]) {
    out[0] = g_motor.roll;
    out[1] = g_motor.pitch;
    out[2] = g_motor.yaw;
    out[3] = g_motor.thrust;
}

float motor_get_thrust() {
    return g_motor.thrust;
}

// Reads the mixer's array, not the frame sent: after a disarmed update the active slots show at
// least the 0.05 idle value while motor_outputs_sent gives zeros.
void motor_outputs_by_slot(float out[MOTOR_SLOTS]) {
    const int n = active_count();
    for (int i = 0; i < MOTOR_SLOTS; i++)
        out[i] = i < n ? g_motor.output[g_motor.channel[i]] : 0.0f;
}

void motor_outputs_sent(float out[4]) {
    for (int k = 0; k < 4; k++) out[k] = g_motor.sent[k];
}

void motor_update(float dt) {
    Motor &m = g_motor;
    mix();
    if (m.test_duration > 0.0f) {
        m.test_elapsed += dt;
        // Negated so that a NaN elapsed time ends the test too. A 0.025 s test at dt 0.01 sends
        // three frames, as the elapsed time reaches 0.03 in the third.
        if (!(m.test_elapsed < m.test_duration)) m.test_duration = 0.0f;  // this cycle is the last
        if (m.enabled) {
            for (int c = 0; c < MOTOR_SLOTS; c++) m.output[c] = m.test[c];
            write_outputs(m.output);
        }
    } else if (!m.armed()) {
        motor_stop();
    } else if (m.enabled) {
        write_outputs(m.output);
    }
    debug_line(dt);
}

void motor_stop() {
    Motor &m = g_motor;
    m.roll = m.pitch = m.yaw = m.thrust = 0.0f;
    // The commands are already cleared at this point, so disabled output skips only the driver
    // write.
    if (!m.enabled) return;
    static const float off[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    write_outputs(off);
}

int motor_exit() {
    if (!g_motor.enabled) return 1;
    for (float &v : g_motor.sent) v = 0.0f;
    hal_motor_write_off();
    return 1;
}

// A refused request leaves a running test as it was; an accepted one restarts the clock and
// replaces the values.
void motor_test(int check_armed, float duration, const float values[MOTOR_SLOTS]) {
    Motor &m = g_motor;
    if (check_armed && m.armed()) {
        console_infof(MOD_MOTOR, "motor test failed,can't start when armed\r\n");
        return;
    }
    m.test_elapsed = 0.0f;
    m.test_duration = std::isfinite(duration) && duration > 0.0f ? duration : 0.0f;
    const int n = active_count();
    for (int i = 0; i < n; i++) {
        const float v = values[i];
        // Non-finite values are sorted out before the clamp, which would turn a NaN into 0.5
        // instead of off.
        m.test[m.channel[i]] = std::isfinite(v) ? constrain_f(v, 0.0f, 1.0f) : 0.0f;
    }
}

int motor_test_running() {
    return g_motor.test_duration > 0.0f;
}

void motor_set_axis_type(int need) {
    console_infof(MOD_MOTOR, "axis_type need:%d\r\n", need);
    if (need != GROUPS[0].axis_type) return;
    console_infof(MOD_MOTOR, "axis_type found:%d %d\r\n", 1, need);
    // The parameter counts groups from 1, so 1 means GROUPS[0]. It is saved before the reboot
    // because the group is chosen only in motor_init.
    param_set("MOTOR__GROUP_NUM", 1.0f);
    param_save();
    system_reboot();
}

int motor_output_enabled() {
    return g_motor.enabled;
}

void motor_set_armed_query(int (*is_armed)()) {
    // Null falls back to the disarmed answer, so motor_update can call the pointer unchecked.
    g_motor.armed = is_armed ? is_armed : default_armed;
}
