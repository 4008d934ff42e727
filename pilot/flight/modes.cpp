/*
 * Runs the flight modes as a table of hooks, with one mode current at a time. Each cycle
 * mode_update fetches the stick command and passes it to the current mode's update hook. A change
 * arrives through the mode gate at modes_set, which checks the new mode, leaves the old one,
 * restores default gains and initialises the new one. Updates end their own mode by calling
 * set_mode, mode_resume or mode_stop_then, so the current mode can change in the middle of an
 * update. modes_init must come first: it fills the table and installs the gate and the remote's
 * key actions.
 */
#include "flight/modes.h"

#include <cmath>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "control/nav.h"
#include "core/console.h"
#include "core/sysfiles.h"
#include "flight/system.h"
#include "input/links.h"
#include "input/rc.h"
#include "sensing/att.h"
#include "sensing/batt.h"
#include "sensing/inav.h"

namespace {

// An entry with any hook missing cannot be entered.
mode_hooks_t g_table[MODE_COUNT];
int8_t g_current = MODE_STABILIZE;
mode_mission_links_t g_mission = {};
float g_landed_thr_time = 0.0f;
// 1 makes the next landing keep the present position targets instead of capturing new ones;
// land_exit clears it.
int g_land_keep = 0;

bool complete(const mode_hooks_t &h) {
    return h.check && h.init && h.exit && h.update;
}

// The valid altitude of a source and its target distance.
bool alt_near(CtlSource s, float tol) {
    const ctl_inputs_t *in = ctl_inputs();
    return in->alt_valid[s] && std::fabs(in->alt[s] - alt_get_target(s)) <= tol;
}

bool rp_stick(const StickCommand *cmd) {
    // There is no dead band here: any value other than exactly zero counts as pilot input.
    return cmd->roll != 0.0f || cmd->pitch != 0.0f;
}

// ---- stabilize ----
int stab_check() {
    if (!checks(CHECK_ATT | CHECK_DISARM)) return 0;
    // The check itself arms the motors, so it must come after the other conditions; a failed
    // arming refuses the mode.
    return arm(1);
}
void stab_init(float, float) {
    console_infof(MOD_CON, "stabilize init\r\n");
}
void no_exit() {}
void stab_update(float dt, const StickCommand *cmd, int) {
    att_rc_step(dt, cmd);
    // Maps throttle -1 to thrust 0, 0 to 0.5 and 1 to full thrust.
    motor_set_thrust((cmd->throttle + 1.0f) * 0.5f);
}

// ---- altitude hold ----
int althold_check() {
    return checks(CHECK_ARM | CHECK_ALT_ABS);
}
void althold_init(float, float) {
    alt_capture_all();
    modes_landed_thrust_reset();
    console_infof(MOD_CON, "althold init\r\n");
}
void althold_update(float dt, const StickCommand *cmd, int) {
    att_rc_step(dt, cmd);
    alt_rc_step(dt, cmd);
    // Only a throttle below centre lets the landed timer run, so low thrust alone does not stop
    // the motors in this mode.
    if (cmd->throttle_unscaled < 0.0f) {
        if (modes_landed_thrust(dt)) set_mode(MODE_STOP, 0.0f, 0.0f);
    } else {
        modes_landed_thrust_reset();
    }
}

// ---- take-off ----
struct Takeoff {
    // spin is the motor value during the run-up; spin_time and done_time count seconds in the
    // run-up and after the target height was reached.
    float height, climb_limit, spin, spin_time, done_time;
    int started, pos_engaged, done;
};
Takeoff g_to;

int takeoff_check() {
    if (!checks(CHECK_ATT | CHECK_ALT_ABS | CHECK_DISARM)) return 0;
    return arm(1);
}
void takeoff_init(float height, float) {
    g_to = Takeoff{};
    g_to.climb_limit = 0.5f;
    // The remote's take-off key passes 0 and so gets 1.2 m.
    g_to.height = height > 1e-4f ? height : 1.2f;
    g_to.spin = 0.05f;
    console_infof(MOD_CON, "takeoff init:%3.3f\r\n", static_cast<double>(g_to.height));
}
// Run-up on the ground, before any control loop acts. The motor value grows per call while the two
// seconds are counted by dt; at 5 ms per call, 400 calls raise it from 0.05 to 0.07. Then the
// ground reference, target height and take-off gains are set and the climb begins.
void takeoff_spin(float dt) {
    float v[MOTOR_SLOTS];
    for (float &x : v) x = g_to.spin;
    motor_test(0, 0.01f, v);
    g_to.spin += 5e-5f;
    g_to.spin_time += dt;
    if (g_to.spin_time < 2.0f) return;
    const ctl_inputs_t *in = ctl_inputs();
    nav_set_ground_ref(in->alt[CTL_SRC_ABS] + 0.05f);
    ctl_inputs()->ground_ref = nav_ground_ref();  // the targets below count from it
    alt_set_height(g_to.height);
    att_gains_takeoff();
    pos_gains_takeoff();
    g_to.started = 1;
    att_set_yaw(0.0f, 0);
    att_set_yaw_target(0.0f);
    console_infof(MOD_CON, "takeoff now\r\n");
    usage_count_takeoff();
}
// Picks the horizontal control by what is available: pilot input first, then local or absolute
// position, then relative position, and the sticks when there is none. Yaw and climb are run in
// every case.
void takeoff_update(float dt, const StickCommand *cmd, int) {
    if (!g_to.started) {
        takeoff_spin(dt);
        return;
    }
    const ctl_inputs_t *in = ctl_inputs();
    if (rp_stick(cmd)) {
        att_gains_default();
        pos_gains_default();
        att_rc_rp_step(dt, cmd);
    } else if (in->pos_valid[CTL_SRC_LOC] || in->pos_valid[CTL_SRC_ABS]) {
        // Done once, when a position first becomes valid, so the aircraft holds that spot instead
        // of capturing a new one each cycle.
        if (!g_to.pos_engaged) {
            g_to.pos_engaged = 1;
            g_to.climb_limit = 0.6f;
            pos_capture_all();
        }
        pos_hold_step(dt, 0.0f, 1.0f, 1, 1);
    } else if (in->pos_valid[CTL_SRC_REL]) {
        // Relative position alone is used for holding zero velocity, not a place. Below 0.08 m the
        // sticks stay in charge.
        if (!in->alt_valid[CTL_SRC_REL])
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 0.2f);
        else if (in->alt[CTL_SRC_REL] >= 0.08f)
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 1.0f);
        else
            att_rc_rp_step(dt, cmd);
    } else {
        att_rc_rp_step(dt, cmd);
    }
    att_rc_yaw_step(dt, cmd);
    alt_hold_step(dt, g_to.climb_limit, 0);
    nav_learn_hover();
    // After the height is reached the steps above keep flying the aircraft for 3 s before control
    // passes on.
    if (g_to.done) {
        g_to.done_time += dt;
        if (g_to.done_time >= 3.0f) {
            att_set_yaw(att_yaw(), 1);
            pos_capture(CTL_SRC_REL);
            mode_resume();
        }
        return;
    }
    const char *line = nullptr;
    // A throttle beyond 0.3 in either direction ends the climb early. Otherwise one source within
    // 0.1 m of its target is enough, so a target of 1.2 m counts from about 1.1 m.
    if (std::fabs(cmd->throttle) > 0.3f)
        line = "takeoff rc done";
    else if (alt_near(CTL_SRC_REL, 0.1f))
        line = "takeoff rel done";
    else if (alt_near(CTL_SRC_LOC, 0.1f))
        line = "takeoff loc done";
    else if (alt_near(CTL_SRC_ABS, 0.1f))
        line = "takeoff abs done";
    if (line) {
        g_to.done = 1;
        console_infof(MOD_CON, "%s\r\n", line);
    }
}

// ---- land ----
float g_land_thr_time = 0.0f;

int land_check() {
    return checks(CHECK_ARM | CHECK_ALT_ABS);
}
void land_init(float, float) {
    g_land_thr_time = 0.0f;
    alt_gains_land();
    // When targets are kept, the aircraft descends onto the position it was already holding or
    // flying to.
    if (!g_land_keep) pos_capture_all();
    console_infof(MOD_CON, "land init\r\n");
}
void land_exit() {
    g_land_keep = 0;
}
void land_update(float dt, const StickCommand *cmd, int) {
    const ctl_inputs_t *in = ctl_inputs();
    const bool any_pos =
        in->pos_valid[CTL_SRC_ABS] || in->pos_valid[CTL_SRC_LOC] || in->pos_valid[CTL_SRC_REL];
    if (rp_stick(cmd)) {
        att_rc_rp_step(dt, cmd);
        // Targets follow the aircraft while the stick is moved, so it holds the place where the
        // stick is released.
        pos_capture_all();
    } else if (any_pos) {
        if (in->pos_valid[CTL_SRC_LOC]) {
            pos_capture(CTL_SRC_REL);
            pos_gains_landed();
            inav_set_pos_rel_profile(5);
        } else {
            pos_gains_default();
            inav_set_pos_rel_profile(0);
        }
        pos_hold_step(dt, 0.0f, 0.5f, 1, 1);
    } else {
        att_rc_rp_step(dt, cmd);
    }
    att_rc_yaw_step(dt, cmd);
    // Either source at 0.3 m or more selects the faster descent of 0.8. Lower down, or with no
    // valid altitude at all, 0.52 is used.
    const bool high = (in->alt_valid[CTL_SRC_REL] && in->alt[CTL_SRC_REL] >= 0.3f) ||
                      (in->alt_valid[CTL_SRC_LOC] && in->alt[CTL_SRC_LOC] >= 0.3f);
    const float v = high ? -0.8f : -0.52f;
    vel_z_step(dt, v, std::fabs(v));
    // Throttle breaks off the landing unless the battery is low. The return matters: mode_resume
    // may have entered another mode, and the touchdown tests below could stop the motors in it.
    if (cmd->throttle != 0.0f && !batt_low_power()) {
        mode_resume();
        return;
    }
    if (motor_get_thrust() <= 0.1f)
        g_land_thr_time += dt;
    else
        g_land_thr_time = 0.0f;
    bool landed = false;
    // Any one of three signs means touchdown: a hard vertical acceleration, thrust of at most 0.1
    // for more than 1.5 s, or a relative altitude of 0.05 m or less.
    if (in->acc.z < -25.0f) {
        console_infof(MOD_CON, "land acc checked:%3.3f\r\n", static_cast<double>(in->acc.z));
        landed = true;
    } else if (g_land_thr_time > 1.5f) {
        console_infof(MOD_CON, "land thr checked\r\n");
        landed = true;
    } else if (in->alt_valid[CTL_SRC_REL] && in->alt[CTL_SRC_REL] <= 0.05f) {
        console_infof(MOD_CON, "land rel checked\r\n");
        landed = true;
    }
    if (landed) {
        console_infof(MOD_CON, "land done\r\n");
        mode_stop_then();
    }
}

// ---- stop ----
int stop_check() {
    // Stopping has no preconditions, so no sensor state can refuse it.
    return 1;
}
void stop_init(float, float) {
    arm(0);
    console_infof(MOD_CON, "stop init\r\n");
}
// Targets follow the measured attitude and the controllers are reset each cycle, so no error
// builds up before the next mode takes over.
void stop_update(float, const StickCommand *, int) {
    const ctl_inputs_t *in = ctl_inputs();
    rc_set_headfree_reference(in->yaw);
    att_set_yaw_target(in->yaw);
    att_set_angle_targets(in->roll, in->pitch);
    att_gains_reset();
    ctl_full_reset();
}

int mission_none() {
    return 0;
}
void mission_nothing() {}

// The remote's keys: take-off, land, stop and the trick modes.
void remote_mode_action(RemoteModeAction a) {
    switch (a) {
        case REMOTE_TAKEOFF:
            set_mode(MODE_TAKEOFF, 0.0f, 0.0f);
            break;
        case REMOTE_STOP:
            set_mode(MODE_STOP, 0.0f, 0.0f);
            break;
        case REMOTE_LAND:
            set_mode(MODE_LAND, 0.0f, 0.0f);
            break;
        case REMOTE_LAND_KEEP_TARGETS:
            // Must be set before the request, because land_init reads it during that call. If
            // landing is already current, land_init will not run again, so the flag is left alone.
            if (g_current != MODE_LAND) g_land_keep = 1;
            // A refused landing drops the flag; otherwise a later, ordinary landing would inherit
            // it.
            if (!set_mode(MODE_LAND, 0.0f, 0.0f) && g_current != MODE_LAND) g_land_keep = 0;
            break;
        case REMOTE_LOCAL360_TOGGLE:
            // Pressing the key again leaves the trick for position hold.
            set_mode(g_current == MODE_LOCAL360 ? MODE_POSHOLD : MODE_LOCAL360, 0.0f, 0.0f);
            break;
        case REMOTE_JUMP_TOGGLE:
            set_mode(g_current == MODE_JUMP ? MODE_POSHOLD : MODE_JUMP, 0.0f, 0.0f);
            break;
        case REMOTE_FLIP:
            set_mode(MODE_FLIP, 0.0f, 0.0f);
            break;
        case REMOTE_CIRCLE:
            set_mode(MODE_CIRCLE, 0.0f, 0.0f);
            break;
        case REMOTE_LOCAL360:
            set_mode(MODE_LOCAL360, 0.0f, 0.0f);
            break;
        case REMOTE_JUMP:
            set_mode(MODE_JUMP, 0.0f, 0.0f);
            break;
        case REMOTE_POSITION_HOLD:
            set_mode(MODE_POSHOLD, 0.0f, 0.0f);
            break;
    }
}

int mission_running_link() {
    return modes_mission_running();
}

}  // namespace

// Adds up dt while thrust is at most 0.1 and starts over as soon as it rises, so call it once per
// cycle. Returns 1 after more than 1.5 s without a break.
int modes_landed_thrust(float dt) {
    if (motor_get_thrust() <= 0.1f)
        g_landed_thr_time += dt;
    else
        g_landed_thr_time = 0.0f;
    if (g_landed_thr_time <= 1.5f) return 0;
    console_infof(MOD_CON, "land thr checked\r\n");
    return 1;
}

void modes_landed_thrust_reset() {
    g_landed_thr_time = 0.0f;
}

void modes_land_keep_targets(int on) {
    g_land_keep = on ? 1 : 0;
}

void modes_slot_set(int id, const mode_hooks_t *hooks) {
    if (id < 0 || id >= MODE_COUNT) return;
    // The hooks are copied; null empties the slot, and that mode is refused from then on.
    g_table[id] = hooks ? *hooks : mode_hooks_t{};
}

void modes_set_mission_links(const mode_mission_links_t *links) {
    g_mission = links ? *links : mode_mission_links_t{};
    // Gaps are filled with functions that do nothing, so the links can be called unchecked
    // elsewhere.
    if (!g_mission.running) g_mission.running = mission_none;
    if (!g_mission.ended) g_mission.ended = mission_nothing;
    if (!g_mission.resumed) g_mission.resumed = mission_nothing;
    if (!g_mission.reset_tasks) g_mission.reset_tasks = mission_nothing;
}

int modes_mission_running() {
    return g_mission.running();
}

int modes_set(int id, float a, float b) {
    // Asking for the current mode succeeds without restarting it. The mission mode is the
    // exception, as each new task enters it again and needs its init to run.
    if (id == g_current && id != MODE_MISSION) return 1;
    const int low = batt_low_power();
    if (id != MODE_LAND && id != MODE_RTH && id != MODE_STOP && low) {
        console_infof(MOD_CON, "set mode:%d failed,low power\r\n", id);
        return 1;
    }
    console_infof(MOD_CON, "set mode:%d(%d) %d\r\n", id, g_current, low);
    // Ids below the table (a negative byte) are as far out as those above.
    if (id < 0 || id >= MODE_COUNT) {
        console_infof(MOD_CON, "mode:%d over\r\n", id);
        return 0;
    }
    const mode_hooks_t &h = g_table[id];
    // Finds the first missing hook so the log can name it.
    const char *missing = !h.check    ? "check"
                          : !h.init   ? "init"
                          : !h.exit   ? "exit"
                          : !h.update ? "update"
                                      : nullptr;
    if (missing) {
        console_infof(MOD_CON, "mode:%d %s null\r\n", id, missing);
        return 0;
    }
    // Runs while the old mode is still current, so a refusal leaves that mode in charge.
    const int ok = h.check();
    if (!ok) return 0;
    // The slot may have been emptied by modes_slot_set since the mode was entered, hence the test
    // before calling exit.
    if (g_current >= 0 && g_current < MODE_COUNT && complete(g_table[g_current]))
        g_table[g_current].exit();
    g_current = static_cast<int8_t>(id);
    // Defaults go in before init, so that a mode's own choice, such as alt_gains_land in
    // land_init, is not overwritten.
    pos_gains_default();
    alt_gains_default();
    att_gains_default();
    inav_reset_profiles();
    h.init(a, b);
    return ok;
}

int modes_current() {
    return g_current;
}

void mode_update(float dt) {
    StickCommand cmd;
    rc_get_command(&cmd);
    // Copied because the hook may change the current mode while it runs.
    const int id = g_current;
    if (id < 0 || id >= MODE_COUNT || !g_table[id].update) return;
    g_table[id].update(dt, &cmd, id);
}

void mode_stop_then() {
    g_mission.ended();
    set_mode(MODE_STOP, 0.0f, 0.0f);
}

// Decides what follows a finished or interrupted mode. A running mission has its tasks reset and
// its mode entered again, with landing if that is refused; resumed is called only on success.
// Without a mission it is position hold, or altitude hold when that is refused.
void mode_resume() {
    if (g_mission.running()) {
        g_mission.reset_tasks();
        if (set_mode(MODE_MISSION, 0.0f, 0.0f))
            g_mission.resumed();
        else
            set_mode(MODE_LAND, 0.0f, 0.0f);
        return;
    }
    if (!set_mode(MODE_POSHOLD, 0.0f, 0.0f)) set_mode(MODE_ALTHOLD, 0.0f, 0.0f);
}

int modes_init() {
    for (mode_hooks_t &h : g_table) h = mode_hooks_t{};
    // Set directly, so stab_check does not run and nothing is armed here.
    g_current = MODE_STABILIZE;
    g_land_keep = 0;
    // Drops links set earlier, so modes_set_mission_links has to be called after modes_init.
    modes_set_mission_links(nullptr);
    g_table[MODE_STABILIZE] = {stab_check, stab_init, no_exit, stab_update};
    g_table[MODE_ALTHOLD] = {althold_check, althold_init, no_exit, althold_update};
    g_table[MODE_TAKEOFF] = {takeoff_check, takeoff_init, no_exit, takeoff_update};
    g_table[MODE_LAND] = {land_check, land_init, land_exit, land_update};
    g_table[MODE_STOP] = {stop_check, stop_init, no_exit, stop_update};
    modes_nav_fill();
    // The null entry keeps the gate's own do-nothing mission stop.
    const mode_gate_t gate = {modes_set, modes_current, nullptr};
    mode_gate_install(&gate);
    // Starts from the links already installed, so entries set by others are kept.
    input_links_t links = *input_links();
    links.mode_action = remote_mode_action;
    links.mission_command = modes_remote_command;
    links.mission_running = mission_running_link;
    input_set_links(&links);
    return 1;
}
