/*
 * Holds the armed state and the limit flags, and turns them into failsafe reactions while armed.
 * system_update derives the attitude and temperature flags from the control inputs; arm and
 * fs_update only read those flags, so it has to run before them in a cycle. While armed, fs_update
 * runs the timed checks; once disarmed, it clears the failsafe level and counts a failure if a
 * stop was forced. The state is shared through g_sys and g_fs.
 */
#include "flight/system.h"

#include <cmath>

#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "core/console.h"
#include "core/sysfiles.h"
#include "flight/mode_gate.h"

namespace {

// Periods are reached within a few microseconds of float rounding of the
// accumulated cycle times.
constexpr float TIMER_SLACK = 1e-5f;
constexpr float ATT_PERIOD = 0.1f;
constexpr float BATT_PERIOD = 1.0f;
constexpr float TEMP_PERIOD = 1.0f;
constexpr float COLLISION_PERIOD = 0.02f;
constexpr float COLLISION_LIMIT = 30.0f;

int no_low_power() {
    return 0;
}
int no_level() {
    return 0;
}
void no_link(float) {}

struct SystemState {
    uint8_t armed = 0;
    uint8_t att_limit = 0;
    uint8_t high_temp = 0;
    float att_limit_deg = 60.0f;
    float temp_limit = 80.0f;
    uint32_t device_id = 0;
    // The hooks start on harmless defaults, so they are called without a null test; with no
    // battery module the battery counts as not low.
    int (*batt_low)() = no_low_power;
    int (*batt_level)() = no_level;
    void (*link_update)(float) = no_link;
};

struct Failsafe {
    uint8_t level = FS_NONE;
    uint8_t att_enable = 1;
    uint8_t collision_enable = 1;
    // Set by a forced stop but not by a forced landing, and consumed by the first disarmed
    // fs_update.
    uint8_t event = 0;
    float att_timer = 0, batt_timer = 0, temp_timer = 0, collision_timer = 0;
    float collision_magnitude = 0;
};

SystemState g_sys;
Failsafe g_fs;

// Adds dt; true (and restarts) when the period has elapsed.
bool period_elapsed(float *timer, float dt, float period) {
    *timer += dt;
    // With dt 0.002 the 0.02 s period takes ten calls; if the sum rounds to just below 0.02, the
    // slack prevents an eleventh.
    if (*timer + TIMER_SLACK < period) return false;
    *timer = 0.0f;
    return true;
}

bool any_valid(const uint8_t *flags) {
    return flags[CTL_SRC_ABS] || flags[CTL_SRC_LOC] || flags[CTL_SRC_REL];
}

struct CheckRow {
    uint16_t bit;
    const char *line;
};

// Position and altitude rows, in the order they are checked.
bool nav_row_passes(uint16_t bit, const ctl_inputs_t *in) {
    switch (bit) {
        case CHECK_POS:
            return any_valid(in->pos_valid);
        case CHECK_POS_ABS:
            return in->pos_valid[CTL_SRC_ABS];
        case CHECK_POS_LOC:
            return in->pos_valid[CTL_SRC_LOC];
        case CHECK_POS_REL:
            return in->pos_valid[CTL_SRC_REL];
        case CHECK_ALT:
            return any_valid(in->alt_valid);
        case CHECK_ALT_ABS:
            return in->alt_valid[CTL_SRC_ABS];
        case CHECK_ALT_LOC:
            return in->alt_valid[CTL_SRC_LOC];
        case CHECK_ALT_REL:
            return in->alt_valid[CTL_SRC_REL];
        default:
            return true;
    }
}

const CheckRow NAV_ROWS[] = {
    {CHECK_POS, "POS"},         {CHECK_POS_ABS, "POS_ABS"}, {CHECK_POS_LOC, "POS_LOC"},
    {CHECK_POS_REL, "POS_REL"}, {CHECK_ALT, "ALT"},         {CHECK_ALT_ABS, "ALT_ABS"},
    {CHECK_ALT_LOC, "ALT_LOC"}, {CHECK_ALT_REL, "ALT_REL"},
};

int fail(const char *what) {
    console_infof(MOD_CON, "%s check failed\r\n", what);
    return 0;
}

void fs_armed_checks(float dt) {
    const ctl_inputs_t *in = ctl_inputs();
    // The flag is sampled only when the timer expires, so an excursion that ends between two
    // samples causes no stop. A disabled check does not advance its timer.
    if (g_fs.att_enable && period_elapsed(&g_fs.att_timer, dt, ATT_PERIOD) && g_sys.att_limit) {
        console_errf(MOD_FS, "ATT LIMIT\r\n");
        mode_mission_stop();
        set_mode(MODE_STOP, 0.0f, 0.0f);
        g_fs.event = 1;
    }
    // fs_raise must stay last because it changes the level. It succeeds once per armed period, so
    // the landing is requested once and not every second.
    if (period_elapsed(&g_fs.batt_timer, dt, BATT_PERIOD) && g_sys.batt_low() &&
        fs_raise(FS_LOW_BATT)) {
        console_errf(MOD_FS, "LOW_BATT %d\r\n", g_sys.batt_level());
        mode_mission_stop();
        set_mode(MODE_LAND, 0.0f, 0.0f);
    }
    if (period_elapsed(&g_fs.temp_timer, dt, TEMP_PERIOD) && g_sys.high_temp &&
        fs_raise(FS_HIGH_TEMP)) {
        console_errf(MOD_FS, "HIGH TEMP\r\n");
        set_mode(MODE_LAND, 0.0f, 0.0f);
    }
    // The timer also runs during take-off, but the sample is then skipped and the stored magnitude
    // keeps its old value.
    if (g_fs.collision_enable && period_elapsed(&g_fs.collision_timer, dt, COLLISION_PERIOD) &&
        mode_get() != MODE_TAKEOFF) {
        const vec3_t a = in->acc;
        const float m = std::sqrt(a.x * a.x + a.y * a.y + a.z * a.z);
        g_fs.collision_magnitude = m;
        if (m > COLLISION_LIMIT) {
            console_errf(MOD_FS, "COLLISION %3.3f(%3.3f,%3.3f,%3.3f)\r\n", static_cast<double>(m),
                         static_cast<double>(a.x), static_cast<double>(a.y),
                         static_cast<double>(a.z));
            mode_mission_stop();
            set_mode(MODE_STOP, 0.0f, 0.0f);
            g_fs.event = 1;
        }
    }
}

}  // namespace

int system_register() {
    g_sys.att_limit_deg = 60.0f;
    g_sys.temp_limit = 80.0f;
    return 1;
}

int system_init() {
    g_sys.armed = 0;
    g_sys.att_limit = 0;
    g_sys.high_temp = 0;
    g_sys.device_id = sysinfo_device_id();
    // Both modules get the function, not a value, so they can ask for the current armed state at
    // any time.
    motor_set_armed_query(system_is_armed);
    sysfiles_set_armed_query(system_is_armed);
    return 1;
}

void system_update(float dt) {
    g_sys.link_update(dt);
    const ctl_inputs_t *in = ctl_inputs();
    // The comparison is strict: exactly 60 degrees is still within the limit, in either direction.
    g_sys.att_limit =
        (std::fabs(in->roll) > g_sys.att_limit_deg || std::fabs(in->pitch) > g_sys.att_limit_deg)
            ? 1
            : 0;
    g_sys.high_temp = in->imu_temp > g_sys.temp_limit ? 1 : 0;
}

int checks(uint16_t mask) {
    const ctl_inputs_t *in = ctl_inputs();
    // Table order decides which failure is reported when several apply; attitude and arming follow
    // the table.
    for (const CheckRow &r : NAV_ROWS)
        if ((mask & r.bit) && !nav_row_passes(r.bit, in)) return fail(r.line);
    if (mask & CHECK_ATT) {
        if (in->imu_fault) return fail("IMU device");
        if (!in->att_valid) return fail("ATT");
    }
    if ((mask & CHECK_ARM) && !g_sys.armed) return fail("ARM");
    if ((mask & CHECK_DISARM) && g_sys.armed) return fail("DISARM");
    return 1;
}

int arm(int on) {
    if (!on) {
        g_sys.armed = 0;
        console_infof(MOD_SYS, "disarm\r\n");
        return 0;
    }
    if (g_sys.att_limit) {
        console_infof(MOD_SYS, "att limit\r\n");
        // A refusal leaves the state alone, so a system that is already armed stays armed and gets
        // 1 back.
        return g_sys.armed;
    }
    if (g_sys.batt_low()) {
        console_infof(MOD_SYS, "batt low power\r\n");
        return g_sys.armed;
    }
    g_sys.armed = 1;
    console_infof(MOD_SYS, "armed\r\n");
    return 1;
}

int system_is_armed() {
    return g_sys.armed;
}

int system_att_limit() {
    return g_sys.att_limit;
}

int system_high_temp() {
    return g_sys.high_temp;
}

uint32_t system_device_id() {
    return g_sys.device_id;
}

void system_set_battery(int (*low_power)(), int (*level)()) {
    g_sys.batt_low = low_power ? low_power : no_low_power;
    g_sys.batt_level = level ? level : no_level;
}

void system_set_link_update(void (*update)(float)) {
    g_sys.link_update = update ? update : no_link;
}

int fs_init() {
    console_infof(MOD_FS, "init\r\n");
    // This also switches both optional checks back on, so fs_set_att_limit_enable and
    // fs_set_collision_enable must be called after it.
    g_fs = Failsafe{};
    return 1;
}

void fs_update(float dt) {
    if (g_sys.armed) {
        fs_armed_checks(dt);
        return;
    }
    // Clearing here lets the next flight raise the same level again. The check timers are not
    // reset.
    g_fs.level = FS_NONE;
    if (g_fs.event) {
        g_fs.event = 0;
        usage_count_failure();
    }
}

uint8_t fs_level_get() {
    return g_fs.level;
}

int fs_raise(uint8_t level) {
    // An equal level is refused too. High temperature (4) can follow low battery (3), but not the
    // reverse.
    if (level <= g_fs.level) return 0;
    g_fs.level = level;
    return 1;
}

void fs_set_att_limit_enable(int on) {
    g_fs.att_enable = on ? 1 : 0;
}

void fs_set_collision_enable(int on) {
    g_fs.collision_enable = on ? 1 : 0;
}

float fs_collision_magnitude() {
    return g_fs.collision_magnitude;
}
