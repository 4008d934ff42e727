// Position hold and the modes that fly with positions.
#include <cmath>
#include <cstring>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/nav.h"
#include "core/console.h"
#include "flight/modes.h"
#include "flight/system.h"
#include "sensing/flow.h"
#include "sensing/inav.h"

namespace {

int no_check() {
    return 1;
}
void no_exit() {}

int pos_check() {
    return checks(CHECK_ARM | CHECK_ALT_ABS | CHECK_POS_REL);
}

float horizontal_speed() {
    const ctl_inputs_t *in = ctl_inputs();
    return std::sqrt(in->vel_body_x * in->vel_body_x + in->vel_body_y * in->vel_body_y);
}

// ---- position hold ----
enum PosHoldState { PH_HOLD = 1, PH_SETTLE = 2, PH_BRAKE = 3, PH_STICK = 4, PH_YAW = 5 };

struct PosHold {
    int state;
    float trim_roll, trim_pitch;
    float still_time;    // both sticks exactly 0 (stick flying)
    float settled_time;  // both axes settled and slow (settle)
    float brake_t[2];    // per-axis brake timers (roll, pitch)
    float blend_t[2];    // learned-integrator blend per settled axis
    int settled[2];
    float held_roll, held_pitch;  // attitude captured at release
};
PosHold g_ph;

void ph_enter(int state) {
    if (state == g_ph.state) return;
    pos_gains_default();
    alt_gains_default();
    att_gains_default();
    inav_reset_profiles();
    g_ph.state = state;
    switch (state) {
        case PH_HOLD:
            pos_capture_all();
            break;
        case PH_SETTLE:
            g_ph.settled_time = 0.0f;
            g_ph.settled[0] = g_ph.settled[1] = 0;
            g_ph.blend_t[0] = g_ph.blend_t[1] = 0.0f;
            break;
        case PH_BRAKE: {
            const ctl_inputs_t *in = ctl_inputs();
            g_ph.held_roll = in->roll;
            g_ph.held_pitch = in->pitch;
            break;
        }
        case PH_STICK:
            g_ph.still_time = 0.0f;
            break;
        case PH_YAW:
            break;
    }
}

int poshold_check() {
    return pos_check();
}
void poshold_init(float, float) {
    pos_capture_all();
    g_ph = PosHold{};
    g_ph.trim_roll = nav_trim_roll();
    g_ph.trim_pitch = nav_trim_pitch();
    g_ph.state = PH_HOLD;
    modes_landed_thrust_reset();
    console_infof(MOD_CON, "poshold init\r\n");
}
void poshold_update(float dt, const StickCommand *cmd, int) {
    att_rc_yaw_step(dt, cmd);
    alt_rc_step(dt, cmd);
    const ctl_inputs_t *in = ctl_inputs();
    switch (g_ph.state) {
        case PH_HOLD:
            pos_hold_step(dt, 0.0f, 0.7f, 1, 1);
            nav_learn_hover();
            g_ph.trim_roll = nav_trim_roll();
            g_ph.trim_pitch = nav_trim_pitch();
            break;
        case PH_SETTLE: {
            const float stick[2] = {cmd->roll, cmd->pitch};
            const float att[2] = {in->roll, in->pitch};
            const float held[2] = {g_ph.trim_roll, g_ph.trim_pitch};
            for (int i = 0; i < 2; i++) {
                if (!g_ph.settled[i] && std::fabs(stick[i]) <= 0.1f &&
                    std::fabs(att[i] - held[i]) <= 2.0f)
                    g_ph.settled[i] = 1;
                if (g_ph.settled[i] && g_ph.blend_t[i] < 0.3f) g_ph.blend_t[i] += dt;
            }
            if ((g_ph.settled[0] && g_ph.blend_t[0] < 0.3f) ||
                (g_ph.settled[1] && g_ph.blend_t[1] < 0.3f))
                vel_learned_blend();
            pos_gains_hold_small();
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 0.35f);
            if (g_ph.settled[0] && g_ph.settled[1] && horizontal_speed() < 0.06f)
                g_ph.settled_time += dt;
            if (g_ph.settled_time > 0.1f) ph_enter(PH_HOLD);
            break;
        }
        case PH_BRAKE:
            // Brakes towards zero velocity; the timers count down from the
            // speed at release.
            for (float &t : g_ph.brake_t) t = t > dt ? t - dt : 0.0f;
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 0.35f);
            if ((g_ph.brake_t[0] < 0.1f && g_ph.brake_t[1] < 0.1f) || flow_quality() > 0.5f)
                ph_enter(PH_SETTLE);
            break;
        case PH_STICK:
            att_angle_rp_step(dt, g_ph.trim_roll + 20.0f * cmd->roll,
                              g_ph.trim_pitch + 20.0f * cmd->pitch, 1.5f);
            g_ph.brake_t[0] = std::fmin(std::fabs(in->vel_body_y) * 0.5f, 1.0f);
            g_ph.brake_t[1] = std::fmin(std::fabs(in->vel_body_x) * 0.5f, 1.0f);
            if (cmd->roll == 0.0f && cmd->pitch == 0.0f)
                g_ph.still_time += dt;
            else
                g_ph.still_time = 0.0f;
            if (g_ph.still_time >= 0.1f) ph_enter(flow_quality() > 0.3f ? PH_SETTLE : PH_BRAKE);
            break;
        case PH_YAW:
            pos_hold_step(dt, 0.0f, 0.5f, 1, 1);
            if (cmd->yaw == 0.0f) ph_enter(PH_HOLD);
            break;
    }
    if (std::fabs(cmd->yaw) > 0.05f && g_ph.state != PH_STICK) ph_enter(PH_YAW);
    if (cmd->roll != 0.0f || cmd->pitch != 0.0f) ph_enter(PH_STICK);
    if (cmd->throttle_unscaled < 0.0f) {
        if (modes_landed_thrust(dt)) set_mode(MODE_STOP, 0.0f, 0.0f);
    } else {
        modes_landed_thrust_reset();
    }
}

}  // namespace

void modes_nav_fill() {
    const mode_hooks_t poshold = {poshold_check, poshold_init, no_exit, poshold_update};
    modes_slot_set(MODE_POSHOLD, &poshold);
    (void)no_check;
}

void modes_remote_command(uint8_t code, const uint8_t *args, int len) {
    if (code == 42 && len >= 5) {
        const int a = args[1] | (args[2] << 8);
        const int b = args[3] | (args[4] << 8);
        set_mode(args[0], a * 0.01f, b * 0.01f);
    } else if (code == 42 && len >= 1) {
        set_mode(args[0], 0.0f, 0.0f);
    }
}
