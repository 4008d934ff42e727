// Position hold and the modes that fly with positions.
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "control/nav.h"
#include "core/console.h"
#include "flight/modes.h"
#include "flight/system.h"
#include "sensing/att.h"
#include "sensing/flow.h"
#include "sensing/inav.h"
#include "sensing/mathlib.h"

namespace {

int no_check() {
    return 1;
}
void no_exit() {}

// Shared entry check of the position-based modes in this table. Return home and the mission mode
// use their own because they need other position sources as well.
int pos_check() {
    return checks(CHECK_ARM | CHECK_ALT_ABS | CHECK_POS_REL);
}

float horizontal_speed() {
    const ctl_inputs_t *in = ctl_inputs();
    return std::sqrt(in->vel_body_x * in->vel_body_x + in->vel_body_y * in->vel_body_y);
}

// ---- position hold ----
enum PosHoldState { PH_HOLD = 1, PH_SETTLE = 2, PH_BRAKE = 3, PH_STICK = 4, PH_YAW = 5 };

// State of position hold, kept across cycles. The trims are the level attitude learned while
// hovering; stick flying adds its angles to them and settling compares the attitude with them.
struct PosHold {
    int state;
    float trim_roll, trim_pitch;
    float still_time;    // both sticks exactly 0 (stick flying)
    float settled_time;  // both axes settled and slow (settle)
    // Filled from the speed while the sticks are flown and run down in PH_BRAKE. The roll timer
    // comes from the sideways speed and the pitch timer from the forward speed.
    float brake_t[2];    // per-axis brake timers (roll, pitch)
    float blend_t[2];    // learned-integrator blend per settled axis
    int settled[2];
    float held_roll, held_pitch;  // attitude captured at release
};
PosHold g_ph;

// Single entry point for state changes after init. It puts gains and estimator profiles back to
// default, so whatever a state adjusted does not leak into the next, then prepares the new state's
// own timers or targets.
void ph_enter(int state) {
    // poshold_update calls this every cycle while a stick is held. Without the early return each
    // call would reset the gains and timers again, and still_time could never build up.
    if (state == g_ph.state) return;
    pos_gains_default();
    alt_gains_default();
    att_gains_default();
    inav_reset_profiles();
    g_ph.state = state;
    switch (state) {
        case PH_HOLD:
            // The hold target becomes the place where the aircraft has come to rest, not the one
            // held before the pilot moved it.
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
    // Start from the stored trims, so that stick flying has a sensible centre even if the pilot
    // moves a stick before PH_HOLD has learned anything.
    g_ph.trim_roll = nav_trim_roll();
    g_ph.trim_pitch = nav_trim_pitch();
    g_ph.state = PH_HOLD;
    modes_landed_thrust_reset();
    console_infof(MOD_CON, "poshold init\r\n");
}
// Yaw and height follow the pilot in every state; the switch only decides who controls roll and
// pitch. Stick transitions are tested after the switch, so a new state takes its first control
// step in the next cycle.
void poshold_update(float dt, const StickCommand *cmd, int) {
    att_rc_yaw_step(dt, cmd);
    alt_rc_step(dt, cmd);
    const ctl_inputs_t *in = ctl_inputs();
    switch (g_ph.state) {
        case PH_HOLD:
            pos_hold_step(dt, 0.0f, 0.7f, 1, 1);
            nav_learn_hover();
            // Trims are refreshed only here, while the aircraft really hovers. During stick flying
            // they stay frozen, so the centre of the stick does not wander under the pilot.
            g_ph.trim_roll = nav_trim_roll();
            g_ph.trim_pitch = nav_trim_pitch();
            break;
        case PH_SETTLE: {
            const float stick[2] = {cmd->roll, cmd->pitch};
            const float att[2] = {in->roll, in->pitch};
            const float held[2] = {g_ph.trim_roll, g_ph.trim_pitch};
            // Index 0 is roll and 1 is pitch. An axis counts as settled once its stick is within
            // 0.1 and its attitude within 2 degrees of trim; the flag latches, so a later wobble
            // does not restart the blend.
            for (int i = 0; i < 2; i++) {
                if (!g_ph.settled[i] && std::fabs(stick[i]) <= 0.1f &&
                    std::fabs(att[i] - held[i]) <= 2.0f)
                    g_ph.settled[i] = 1;
                if (g_ph.settled[i] && g_ph.blend_t[i] < 0.3f) g_ph.blend_t[i] += dt;
            }
            // The learned integrator is blended in for the first 0.3 s after an axis settles,
            // rather than applied at once. An axis that settles later opens its own 0.3 s window.
            if ((g_ph.settled[0] && g_ph.blend_t[0] < 0.3f) ||
                (g_ph.settled[1] && g_ph.blend_t[1] < 0.3f))
                vel_learned_blend();
            pos_gains_hold_small();
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 0.35f);
            // Both axes must be settled and the speed below 0.06 m/s. The time adds up over slow
            // cycles and is not cleared by a faster one; past 0.1 s the position is captured and
            // held.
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
            // Braking ends when both timers have nearly run out, or earlier once optical flow is
            // good enough to measure the speed. A timer that starts at 0.6 s therefore brakes for
            // a little over 0.5 s.
            if ((g_ph.brake_t[0] < 0.1f && g_ph.brake_t[1] < 0.1f) || flow_quality() > 0.5f)
                ph_enter(PH_SETTLE);
            break;
        case PH_STICK:
            // Full stick asks for 20 degrees on top of the trim: with a trim of 1 degree, half
            // stick gives 11 degrees.
            att_angle_rp_step(dt, g_ph.trim_roll + 20.0f * cmd->roll,
                              g_ph.trim_pitch + 20.0f * cmd->pitch, 1.5f);
            // Half a second of braking per m/s, at most 1 s, so 1.2 m/s gives 0.6 s. The value is
            // rewritten every cycle, and the one left at release is what PH_BRAKE counts down.
            g_ph.brake_t[0] = std::fmin(std::fabs(in->vel_body_y) * 0.5f, 1.0f);
            g_ph.brake_t[1] = std::fmin(std::fabs(in->vel_body_x) * 0.5f, 1.0f);
            // The comparison with 0 is exact, so any remaining deflection restarts the 0.1 s wait.
            // The wait keeps a stick that merely passes through its centre from ending stick
            // flying.
            if (cmd->roll == 0.0f && cmd->pitch == 0.0f)
                g_ph.still_time += dt;
            else
                g_ph.still_time = 0.0f;
            // With usable flow the velocity loop can settle directly; with poor flow the timed
            // brake comes first.
            if (g_ph.still_time >= 0.1f) ph_enter(flow_quality() > 0.3f ? PH_SETTLE : PH_BRAKE);
            break;
        case PH_YAW:
            pos_hold_step(dt, 0.0f, 0.5f, 1, 1);
            if (cmd->yaw == 0.0f) ph_enter(PH_HOLD);
            break;
    }
    // Yaw is tested before roll and pitch, so when both are moved PH_STICK wins. The state test
    // keeps a yaw input from pulling the aircraft out of stick flying.
    if (std::fabs(cmd->yaw) > 0.05f && g_ph.state != PH_STICK) ph_enter(PH_YAW);
    if (cmd->roll != 0.0f || cmd->pitch != 0.0f) ph_enter(PH_STICK);
    // Landing by hand: with the throttle held down, a thrust command that stays low means the
    // ground carries the aircraft, and the motors are stopped. Releasing the throttle clears the
    // timer, so separate short pulls do not add up.
    if (cmd->throttle_unscaled < 0.0f) {
        if (modes_landed_thrust(dt)) set_mode(MODE_STOP, 0.0f, 0.0f);
    } else {
        modes_landed_thrust_reset();
    }
}

float heading() {
    return ctl_inputs()->yaw;
}

bool any_pos_valid() {
    const ctl_inputs_t *in = ctl_inputs();
    return in->pos_valid[CTL_SRC_ABS] || in->pos_valid[CTL_SRC_LOC] || in->pos_valid[CTL_SRC_REL];
}

// The best valid position source (absolute, local, relative), 0 none.
CtlSource best_pos_source() {
    const ctl_inputs_t *in = ctl_inputs();
    for (CtlSource s : {CTL_SRC_ABS, CTL_SRC_LOC, CTL_SRC_REL})
        if (in->pos_valid[s]) return s;
    return CTL_SRC_NONE;
}

// The best valid altitude source (relative, local, absolute), 0 none.
CtlSource best_alt_source() {
    const ctl_inputs_t *in = ctl_inputs();
    for (CtlSource s : {CTL_SRC_REL, CTL_SRC_LOC, CTL_SRC_ABS})
        if (in->alt_valid[s]) return s;
    return CTL_SRC_NONE;
}

// ---- jump ----
struct Jump {
    float bottom, top;
    int up;
};
Jump g_jump;

void jump_init(float, float) {
    pos_capture_all();
    g_jump.bottom = ctl_inputs()->alt[CTL_SRC_ABS];
    // The upper turning point lies 0.35 m above the altitude at entry: a start at 1.0 m bounces
    // between 1.0 and 1.35 m. At the commanded 0.2 m/s each leg takes about 1.75 s.
    g_jump.top = g_jump.bottom + 0.35f;
    g_jump.up = 1;
    console_infof(MOD_CON, "jump init\r\n");
}
void jump_exit() {
    alt_capture_all();  // the next mode holds where the jump left off
}
void jump_update(float dt, const StickCommand *cmd, int) {
    const float alt = ctl_inputs()->alt[CTL_SRC_ABS];
    // The direction flips only at the far limit of the current leg, so altitude noise in between
    // cannot reverse it.
    if (g_jump.up && alt >= g_jump.top) g_jump.up = 0;
    if (!g_jump.up && alt <= g_jump.bottom) g_jump.up = 1;
    vel_z_step(dt, g_jump.up ? 0.2f : -0.2f, 0.2f);
    att_rc_yaw_step(dt, cmd);
    pos_hold_step(dt, 0.0f, 0.7f, 1, 1);
}

// ---- local 360 ----
struct Local360 {
    float start;
    int state;  // 0 turning, 1 past 90 degrees, 2 done
    float learned_x, learned_y;
};
Local360 g_360;

void local360_init(float, float) {
    pos_capture_all();
    g_360.start = heading();
    g_360.state = 0;
    // The velocity loop's learned terms are saved here and put back on exit, so that what it picks
    // up while the aircraft rotates does not carry over into the next mode.
    vel_learned_get(&g_360.learned_x, &g_360.learned_y);
    console_infof(MOD_CON, "local360 init\r\n");
}
void local360_exit() {
    vel_learned_set(g_360.learned_x, g_360.learned_y);
    att_set_yaw_target(heading());
}
// Turns at 0.3 rad/s, about 17 degrees per second, so a full turn takes roughly 21 s. It hands
// over through mode_resume when the turn is complete or when the roll or pitch stick moves.
void local360_update(float dt, const StickCommand *cmd, int) {
    if (cmd->roll != 0.0f || cmd->pitch != 0.0f) {
        mode_resume();
        return;
    }
    if (g_360.state == 2) {
        mode_resume();
        return;
    }
    att_yaw_rate_step(dt, 0.3f, 1.0f);
    if (any_pos_valid())
        pos_hold_step(dt, 0.0f, 0.5f, 1, 1);
    else
        att_rc_rp_step(dt, cmd);
    alt_rc_step(dt, cmd);
    // The offset from the start heading is folded into 0 to 180 degrees, so it rises to 180 and
    // falls back to 0 during one turn. Near 0 it cannot tell the start from the end, which is why
    // state 1 must first see more than 90 degrees.
    const float off = std::fabs(wrap_180(heading() - g_360.start));
    if (g_360.state == 0 && off > 90.0f) g_360.state = 1;
    if (g_360.state == 1 && off <= 1.0f) {
        g_360.state = 2;
        att_set_yaw_target(g_360.start);
    }
}

// ---- circle ----
struct Circle {
    float rate, radius;  // degrees per second, m
    // The angle gives the target's place on the circle and starts at a value that depends on the
    // heading; swept counts from 0 and alone decides when the turn is complete.
    float cx, cy, angle, swept;
    CtlSource src;
    int phase;  // 1 approach, 2 fly, 3 full turn, 4 stick
};
Circle g_circle;

constexpr float DEG = 3.14159265f / 180.0f;

void circle_init(float, float) {
    g_circle = Circle{};
    // At 30 degrees per second and a radius of 1 m the target moves at about 0.52 m/s and closes
    // the circle in 12 s.
    g_circle.rate = 30.0f;
    g_circle.radius = 1.0f;
    g_circle.phase = 1;
    pos_capture_all();
    console_infof(MOD_CON, "circle init\r\n");
}
void circle_update(float dt, const StickCommand *cmd, int) {
    Circle &c = g_circle;
    const ctl_inputs_t *in = ctl_inputs();
    att_rc_yaw_step(dt, cmd);
    alt_rc_step(dt, cmd);
    if (cmd->roll != 0.0f || cmd->pitch != 0.0f) c.phase = 4;
    // A full turn, a lost position and a moved stick all end here, the first two one cycle after
    // they were noticed.
    if (c.phase >= 3) {
        mode_resume();
        return;
    }
    if (c.phase == 1) {
        // The source is chosen once and kept, because the centre is expressed in its coordinates.
        // Until one is valid the mode stays in phase 1 and the pilot's sticks control roll and
        // pitch.
        c.src = best_pos_source();
        if (c.src == CTL_SRC_NONE) {
            att_rc_rp_step(dt, cmd);
            return;
        }
        // The aircraft enters on the circle: the centre lies one radius to
        // its right (entry angle heading + 270 for the positive direction).
        c.angle = wrap_180(heading() + 270.0f);
        // With heading 0 the angle is -90 degrees, so the centre becomes (x, y + 1) and the first
        // target equals the present position. The target then moves off along the nose without a
        // jump.
        const float a = c.angle * DEG;
        c.cx = in->pos_x[c.src] - c.radius * std::cos(a);
        c.cy = in->pos_y[c.src] - c.radius * std::sin(a);
        c.phase = 2;
    }
    // Switching to another source would move the circle, since the centre belongs to the chosen
    // one, so a loss ends the mode instead.
    if (!in->pos_valid[c.src]) {
        c.phase = 3;
        return;
    }
    c.angle += c.rate * dt;
    c.swept += c.rate * dt;
    const float a = c.angle * DEG;
    pos_set_target(c.src, c.cx + c.radius * std::cos(a), c.cy + c.radius * std::sin(a));
    pos_gains_circle();
    att_gains_no_limits();
    pos_hold_step(dt, 0.0f, 1.5f, 0, 1);
    if (c.swept >= 360.0f) c.phase = 3;
}

// ---- flip ----
struct Flip {
    // Phases: 0 climb to gain speed, 1 fast turn, 2 level out, 3 recover altitude, 4 slow down and
    // hand over.
    int dir, phase;
    float start_alt, ang[3], timer, alt_f1, alt_f2, turn_time;
};
Flip g_flip;
constexpr float FLIP_RATE = 12.0f;       // rad/s
constexpr float FLIP_BREAK = 300.0f;     // degrees turned before braking
constexpr float FLIP_LEVEL_RATE = 3.0f;  // rad/s while levelling out

float tilt() {
    const ctl_inputs_t *in = ctl_inputs();
    return std::fmax(std::fabs(in->roll), std::fabs(in->pitch));
}

// While the flip turns, the failsafes are off and the attitude estimator
// integrates the gyros only.
void flip_failsafes(int on) {
    fs_set_att_limit_enable(on);
    fs_set_collision_enable(on);
    att_set_flip(on ? 0 : 1);
}
void flip_init(float a, float) {
    g_flip = Flip{};
    // Only the low two bits count: 0 and 1 roll in the positive and negative direction, 2 and 3
    // pitch likewise.
    g_flip.dir = static_cast<int>(a) & 3;
    flip_failsafes(0);
    alt_gains_flip();
    g_flip.start_alt = ctl_inputs()->alt[CTL_SRC_ABS];
    console_infof(MOD_CON, "flip init:%d\r\n", g_flip.dir);
}
// Runs whichever phase the flip was left in, so an interrupted flip also gets its failsafes and
// normal attitude estimation back.
void flip_exit() {
    flip_failsafes(1);
}
void flip_update(float dt, const StickCommand *cmd, int) {
    Flip &f = g_flip;
    const ctl_inputs_t *in = ctl_inputs();
    for (int i = 0; i < 3; i++) {
        const float r = i == 0 ? in->gyro.x : i == 1 ? in->gyro.y : in->gyro.z;
        // Rates in rad/s are integrated into degrees. These sums run past 180, unlike the
        // estimated angles, so they can measure how far a turn of nearly a full circle has come.
        f.ang[i] += r * dt / DEG;
    }
    const int axis = f.dir < 2 ? 0 : 1;  // 0, 1 roll; 2, 3 pitch
    // The failsafes are off only while the flip turns: a flip that has not
    // levelled out within 3 s gets them back (a tilt then stops it).
    if (f.phase >= 1 && f.phase <= 3) {
        f.turn_time += dt;
        // The second half of the test makes this true in exactly one cycle, the one in which the
        // turn time crosses 3 s.
        if (f.turn_time > 3.0f && f.turn_time - dt <= 3.0f) flip_failsafes(1);
    }
    const float sign = (f.dir & 1) ? -1.0f : 1.0f;
    switch (f.phase) {
        case 0:
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 1.0f);
            att_rc_yaw_step(dt, cmd);
            vel_z_step(dt, 2.0f, 2.0f);
            // The turn starts only once the aircraft climbs at 1 m/s, because the thrust during
            // the turn is below hover and the upward speed has to carry it. If 0.6 m are gained
            // without reaching that speed, the turn is skipped and phase 4 takes over.
            if (in->vz >= 1.0f) {
                att_gains_flip();
                // The angles gathered during the climb are dropped, so the 300 degrees count from
                // the start of the burst.
                f.ang[0] = f.ang[1] = f.ang[2] = 0.0f;
                f.phase = 1;
                console_infof(MOD_CON, "flip burst\r\n");
            } else if (in->alt[CTL_SRC_ABS] - f.start_alt > 0.6f) {
                f.phase = 4;
            }
            break;
        case 1:
            // A fixed rate on the flip axis (12 rad/s, well inside the
            // gyro's range so the attitude estimate follows), the other
            // axis held still, thrust a little below hover.
            att_rate_rp_step(dt, axis == 0 ? sign * FLIP_RATE : 0.0f,
                             axis == 1 ? sign * FLIP_RATE : 0.0f, FLIP_RATE);
            att_yaw_rate_step(dt, 0.0f, 1.0f);
            motor_set_thrust(0.4f);
            // At 12 rad/s the 300 degrees take about 0.44 s. Some 60 degrees remain, and from
            // there the nearest level attitude lies ahead in the direction of the turn.
            if (std::fabs(f.ang[axis]) >= FLIP_BREAK) {
                f.phase = 2;
                att_gains_default();
                console_infof(MOD_CON, "flip break:(%3.3f,%3.3f)\r\n",
                              static_cast<double>(f.ang[0]), static_cast<double>(f.ang[1]));
            }
            break;
        case 2:
            // Level out: the shortest way to level continues the turn.
            att_angle_rp_step(dt, 0.0f, 0.0f, FLIP_LEVEL_RATE);
            att_yaw_rate_step(dt, 0.0f, 1.0f);
            vel_z_step(dt, 0.0f, 2.0f);
            if (tilt() < 40.0f) {
                f.phase = 3;
                f.timer = 0.0f;
                f.alt_f1 = f.alt_f2 = in->alt[CTL_SRC_ABS];
                console_infof(MOD_CON, "flip stable:(%3.3f,%3.3f)\r\n",
                              static_cast<double>(f.ang[0]), static_cast<double>(f.ang[1]));
            }
            break;
        case 3:
            f.alt_f1 = 0.996f * f.alt_f1 + 0.004f * in->alt[CTL_SRC_ABS];
            f.alt_f2 = 0.994f * f.alt_f2 + 0.006f * in->alt[CTL_SRC_ABS];
            // The target is a slow low-pass of the measured altitude, started at the altitude
            // where the aircraft came level. It trails any remaining sink, so the aircraft is
            // caught gently instead of being pulled back to the start height.
            alt_set_target(CTL_SRC_ABS, f.alt_f1 - in->ground_ref);
            alt_step(dt, CTL_SRC_ABS, 1.0f);
            att_angle_rp_step(dt, 0.0f, 0.0f, FLIP_LEVEL_RATE);
            att_rc_yaw_step(dt, cmd);
            // The tilt must stay below 5 degrees for 0.2 s without a break. Only then do the
            // failsafes and default gains return and the present position and altitude become the
            // targets.
            f.timer = tilt() < 5.0f ? f.timer + dt : 0.0f;
            if (f.timer >= 0.2f) {
                flip_failsafes(1);
                pos_gains_default();
                alt_gains_default();
                att_gains_default();
                alt_capture_all();
                pos_capture_all();
                f.phase = 4;
                f.timer = 0.0f;
                console_infof(MOD_CON, "flip hold:(%3.3f,%3.3f)\r\n", static_cast<double>(f.ang[0]),
                              static_cast<double>(f.ang[1]));
            }
            break;
        // Phase 4 brakes to zero horizontal velocity and waits until both body speeds have stayed
        // below 0.1 m/s for 0.5 s. A clear stick input, beyond 0.2 on any channel, hands over at
        // once.
        default: {
            vel_xy_step(dt, 0.0f, 0.0f, 0.0f, 1.0f);
            att_rc_yaw_step(dt, cmd);
            alt_hold_step(dt, 0.5f, 0);
            const bool stick = std::fabs(cmd->roll) > 0.2f || std::fabs(cmd->pitch) > 0.2f ||
                               std::fabs(cmd->yaw) > 0.2f || std::fabs(cmd->throttle) > 0.2f;
            if (stick) {
                console_infof(MOD_CON, "flip hold break\r\n");
                mode_resume();
                return;
            }
            const bool slow = std::fabs(in->vel_body_x) < 0.1f && std::fabs(in->vel_body_y) < 0.1f;
            f.timer = slow ? f.timer + dt : 0.0f;
            if (f.timer >= 0.5f) {
                console_infof(MOD_CON, "flip done\r\n");
                mode_resume();
            }
            break;
        }
    }
}

// ---- return home ----
int (*g_home_source)(NavSnapshot *) = nav_home;

// Phases: 1 climb, 2 fly to the home position, 3 descend, 4 touched down. target_alt is in the
// same frame as the measured absolute altitude, not a height above the ground reference.
struct Rth {
    int phase;
    float hx, hy, target_alt, slow_time;
};
Rth g_rth;

int rth_check() {
    if (!checks(CHECK_ARM | CHECK_ALT_ABS | CHECK_POS_ABS)) return 0;
    NavSnapshot home;
    const int have_home = g_home_source(&home);
    const int here = ctl_inputs()->pos_valid[CTL_SRC_ABS] ? 1 : 0;
    // The flags are read only when the source reported a home, because the snapshot is left
    // uninitialised otherwise.
    const int there = have_home && home.flags[NAV_FLAG_POS_ABS] ? 1 : 0;
    if (!here || !there) {
        console_infof(MOD_CON, "rth check pos failed (%d,%d)\r\n", here, there);
        return 0;
    }
    return 1;
}
void rth_init(float, float) {
    const ctl_inputs_t *in = ctl_inputs();
    NavSnapshot home;
    // The result is not tested here; rth_check has to have accepted the home just before.
    g_home_source(&home);
    g_rth = Rth{};
    g_rth.hx = home.v[NAV_POS_ABS_X];
    g_rth.hy = home.v[NAV_POS_ABS_Y];
    pos_capture(CTL_SRC_ABS);
    const float dx = g_rth.hx - in->pos_x[CTL_SRC_ABS], dy = g_rth.hy - in->pos_y[CTL_SRC_ABS];
    // The 3 m climb margin applies only from 3 m away: with home at 1 m altitude, a start 5 m off
    // climbs to 4 m, while one 2 m off aims for 1 m.
    const float far = std::sqrt(dx * dx + dy * dy) >= 3.0f ? 3.0f : 0.0f;
    // Heights count from the ground reference; the ceiling is the cascade's.
    g_rth.target_alt = std::fmin(home.v[NAV_ALT_ABS] + far, in->ground_ref + 20.0f);
    g_rth.phase = 1;
    console_infof(MOD_CON, "rth init (%3.3f,%3.3f,%3.3f)\r\n", static_cast<double>(g_rth.hx),
                  static_cast<double>(g_rth.hy), static_cast<double>(g_rth.target_alt));
}
void rth_exit() {}
// Leaves the climb with the present altitude as the cruise target. A start above target_alt
// therefore does not descend first but flies home at the height it has.
void rth_go_home() {
    const ctl_inputs_t *in = ctl_inputs();
    pos_set_target(CTL_SRC_ABS, g_rth.hx, g_rth.hy);
    // The target is passed as a height above the ground reference, whereas alt_get_target is
    // compared directly with the measured altitude in phase 2.
    alt_set_target(CTL_SRC_ABS, in->alt[CTL_SRC_ABS] - in->ground_ref);
    console_infof(MOD_CON, "going to home:%5.1f,%5.1f,%5.1f\r\n", static_cast<double>(g_rth.hx),
                  static_cast<double>(g_rth.hy), static_cast<double>(in->alt[CTL_SRC_ABS]));
    g_rth.phase = 2;
}
void rth_update(float dt, const StickCommand *cmd, int) {
    const ctl_inputs_t *in = ctl_inputs();
    // Checked in every phase, the descent included: without an absolute position the home target
    // means nothing, so control falls back to altitude hold.
    if (!in->pos_valid[CTL_SRC_ABS]) {
        console_infof(MOD_CON, "position lost\n\r\n");
        set_mode(MODE_ALTHOLD, 0.0f, 0.0f);
        return;
    }
    const float alt = in->alt[CTL_SRC_ABS];
    switch (g_rth.phase) {
        case 1:
            if (g_rth.target_alt <= alt) {
                rth_go_home();
                break;
            }
            alt_set_target(CTL_SRC_ABS, g_rth.target_alt - in->ground_ref);
            pos_hold_step(dt, 0.0f, 0.5f, 0, 1);
            att_rc_yaw_step(dt, cmd);
            alt_hold_step(dt, 3.0f, 0);
            if (std::fabs(g_rth.target_alt - alt) < 0.3f) rth_go_home();
            break;
        case 2: {
            pos_hold_step(dt, 0.0f, 0.5f, 0, 1);
            att_rc_yaw_step(dt, cmd);
            const float at = alt_get_target(CTL_SRC_ABS);
            // The pilot may change the height on the way, but only while target and measured
            // altitude agree within 0.5 m; otherwise the hold first brings them together.
            if (std::fabs(cmd->throttle) > 0.15f && std::fabs(at - alt) < 0.5f)
                alt_rc_step(dt, cmd);
            else
                alt_hold_step(dt, 2.0f, 0);
            const float dx = g_rth.hx - in->pos_x[CTL_SRC_ABS],
                        dy = g_rth.hy - in->pos_y[CTL_SRC_ABS];
            // Within 0.2 m of home the descent starts if the aircraft is slower than 0.3 m/s, or,
            // if it is faster, when its altitude is within 0.3 m of the target.
            if (std::sqrt(dx * dx + dy * dy) < 0.2f) {
                const float v =
                    std::sqrt(in->vel_body_x * in->vel_body_x + in->vel_body_y * in->vel_body_y);
                if (v < 0.3f) {
                    console_infof(MOD_CON, "landing1:%5.1f,%5.1f,%5.1f\r\n",
                                  static_cast<double>(g_rth.hx), static_cast<double>(g_rth.hy),
                                  static_cast<double>(alt));
                    g_rth.phase = 3;
                } else if (std::fabs(at - alt) < 0.3f) {
                    console_infof(MOD_CON, "landing2:%5.1f,%5.1f,%5.1f\r\n",
                                  static_cast<double>(g_rth.hx), static_cast<double>(g_rth.hy),
                                  static_cast<double>(alt));
                    g_rth.phase = 3;
                }
            }
            break;
        }
        case 3:
            pos_hold_step(dt, 0.0f, 0.5f, 0, 1);
            att_rc_yaw_step(dt, cmd);
            vel_z_step(dt, -0.8f, 0.8f);
            // The descent asks for 0.8 m/s, so less than 0.3 m/s for over 3 s means the ground is
            // in the way. A hard jolt on the vertical accelerometer counts as touchdown at once.
            g_rth.slow_time = std::fabs(in->vz) < 0.3f ? g_rth.slow_time + dt : 0.0f;
            if (in->acc.z < -19.6f || g_rth.slow_time > 3.0f) g_rth.phase = 4;
            break;
        case 4:
            g_rth.phase = 0;
            set_mode(MODE_STOP, 0.0f, 0.0f);
            break;
        default:
            break;
    }
}

// ---- track lines ----
float g_track_heading = 0.0f;

void track_init(float, float) {
    // The heading is stored at entry and held by angle, independent of the attitude module's own
    // yaw target.
    g_track_heading = heading();
    pos_capture_all();
    console_infof(MOD_CON, "track lines init\r\n");
}
void track_update(float dt, const StickCommand *cmd, int) {
    // No line input yet: hold the position and the stored heading.
    if (cmd->roll != 0.0f || cmd->pitch != 0.0f || cmd->yaw != 0.0f || cmd->throttle != 0.0f) {
        mode_resume();
        return;
    }
    pos_gains_track_lines(0);
    pos_hold_step(dt, 0.0f, 0.5f, 1, 1);
    att_yaw_angle_step(dt, g_track_heading, 0.5f);
    alt_hold_step(dt, 0.5f, 0);
}

// ---- mission mode: single commands ----
enum Channel {
    CH_ATT,
    CH_VEL,
    CH_GOTO,
    CH_ARC,
    CH_VZ,
    CH_HEIGHT,
    CH_YAW_RATE,
    CH_TURN,
    CH_HEADING,
    CH_COUNT
};

struct Mission {
    // 1 means idle or finished, 0 means the command is still being flown.
    uint8_t done[CH_COUNT];
    int single, abs_target;
    float roll, pitch, vx, vy, vz, yaw_rate;
    // The unwrapped heading adds up every change without folding at 180 degrees, so a turn of more
    // than half a circle has a goal that can be told from its start.
    float held_heading, turn_goal, turn_sign, unwrapped, last_heading;
    float climb_limit, speed_limit;
    // Set by a command and cleared in the first cycle that flies it; that cycle derives the
    // tolerances from the distance then remaining.
    int height_first, goto_first;
    float height_tol, tol[2];
    int reached[2];
    CtlSource goto_src;
    float goto_dist;
    // arc
    float cx, cy, radius, angle, rate, total, swept;
    int arc_dir, arc_running;
    float loc_invalid_time;
};
Mission g_ms;

void ms_reset_channels() {
    for (uint8_t &d : g_ms.done) d = 1;
}

// Every command first marks all channels done, then opens its own.
void ms_begin(int abs_target) {
    ms_reset_channels();
    g_ms.single = 1;
    g_ms.abs_target = abs_target;
    g_ms.arc_running = 0;
}

float ms_height() {
    const ctl_inputs_t *in = ctl_inputs();
    if (in->alt_valid[CTL_SRC_REL]) return in->alt[CTL_SRC_REL];
    if (in->alt_valid[CTL_SRC_LOC]) return in->alt[CTL_SRC_LOC];
    return nav_height();
}

float ms_alt_error() {
    const CtlSource s = best_alt_source();
    if (s == CTL_SRC_NONE) return 0.0f;
    return alt_get_target(s) - ctl_inputs()->alt[s];
}

int mission_check() {
    return checks(static_cast<uint16_t>(CHECK_ARM | CHECK_ALT_ABS | CHECK_POS_REL |
                                        (g_ms.abs_target ? CHECK_POS_LOC : 0)));
}
// Reads the channels to see what is about to be flown, so a command has to open its channel before
// the mode is set.
void mission_init(float, float) {
    const bool turning = !g_ms.done[CH_HEADING] || !g_ms.done[CH_TURN];
    inav_set_pos_rel_profile(turning ? 4 : 5);
    g_ms.speed_limit = 3.0f;
    g_ms.climb_limit = 1.5f;
    if (turning) {
        // the held heading was set by the command
    } else {
        float r, p, y;
        att_get_angle_targets(&r, &p, &y);
        // With no heading or turn command the present yaw target is taken over, since ms_yaw
        // steers to held_heading whenever no yaw channel is open.
        g_ms.held_heading = y;
    }
    // Without this the first cycle would count all rotation since the last mission mode as part of
    // a turn.
    g_ms.last_heading = heading();
    console_infof(MOD_CON, "mission init\r\n");
}
void mission_exit() {
    // The yaw target for the next mode depends on which channels are still open, so both tests
    // must come before the channels are reset.
    if (!g_ms.done[CH_YAW_RATE] || !g_ms.done[CH_TURN]) att_set_yaw_target(heading());
    if (!g_ms.done[CH_HEADING]) att_set_yaw_target(g_ms.held_heading);
    ms_reset_channels();
    g_ms.single = 0;
    g_ms.arc_running = 0;
}

void ms_vertical(float dt) {
    const float T = 0.0f;  // no task deadline outside a mission
    if (!g_ms.done[CH_VZ]) {
        vel_z_step(dt, g_ms.vz, 1.5f);
        // The altitude targets follow the aircraft while it climbs or sinks, so when the channel
        // closes the hold starts from the height reached and not from an old target.
        alt_capture_all();
        const float h = ms_height();
        // A vertical speed has no goal of its own; the command ends when the height leaves the
        // range 0.5 to 5 m.
        if (h > 5.0f || h < 0.5f) g_ms.done[CH_VZ] = 1;
        return;
    }
    const float err = ms_alt_error();
    if (!g_ms.done[CH_HEIGHT]) {
        if (g_ms.height_first) {
            g_ms.height_first = 0;
            // Ten percent of the way, but at least 0.2 m: a 3 m climb is finished within 0.3 m, a
            // 1 m climb within 0.2 m.
            g_ms.height_tol = std::fmax(0.2f, 0.1f * std::fabs(err));
        }
        g_ms.climb_limit = T > 0.0f ? constrain_f(1.1f * std::fabs(err) / T, 0.01f, 1.5f) : 1.5f;
        alt_gains_mission(0);
        if (std::fabs(err) < g_ms.height_tol) g_ms.done[CH_HEIGHT] = 1;
    } else {
        // Moves the limit a little each cycle towards 0.0045 / (1 - 0.997) = 1.5 m/s, the normal
        // climb limit, so it never jumps when a height command ends.
        g_ms.climb_limit = 0.0045f + 0.997f * g_ms.climb_limit;
        alt_gains_mission(1);
    }
    alt_hold_step(dt, g_ms.climb_limit, 0);
}

// Serves the open yaw channel in the order rate, turn, heading; with none open it holds
// held_heading. The unwrapped heading is updated first in every case, so it stays continuous
// between commands.
void ms_yaw(float dt) {
    const float h = heading();
    g_ms.unwrapped += wrap_180(h - g_ms.last_heading);
    g_ms.last_heading = h;
    if (!g_ms.done[CH_YAW_RATE]) {
        // Keeps the angle target on the nose, so that no old heading is waiting when the rate
        // command ends.
        att_set_yaw_target(h);
        att_yaw_rate_step(dt, g_ms.yaw_rate, 0.5f);
        return;
    }
    if (!g_ms.done[CH_TURN]) {
        att_yaw_rate_step(dt, 0.35f * g_ms.turn_sign, 0.5f);
        // The turn stops 10 degrees early, and the angle controller covers the rest towards
        // held_heading from the next cycle on.
        if (std::fabs(g_ms.unwrapped - g_ms.turn_goal) < 10.0f) {
            g_ms.done[CH_TURN] = 1;
            att_set_yaw_target(g_ms.held_heading);  // the next mode holds it
            inav_set_pos_rel_profile(0);
        }
        return;
    }
    att_yaw_angle_step(dt, g_ms.held_heading, 0.5f);
    if (!g_ms.done[CH_HEADING] && std::fabs(wrap_180(g_ms.held_heading - h)) < 5.0f) {
        g_ms.done[CH_HEADING] = 1;
        inav_set_pos_rel_profile(0);
    }
}

void ms_goto(float dt) {
    const float T = 0.0f;
    const ctl_inputs_t *in = ctl_inputs();
    // The source was fixed by the command, and target and error are both read in it, so a better
    // source appearing on the way does not change the goal.
    const CtlSource s = g_ms.goto_src != CTL_SRC_NONE ? g_ms.goto_src : best_pos_source();
    if (!g_ms.done[CH_GOTO] && s != CTL_SRC_NONE) {
        float tx, ty;
        pos_get_target(s, &tx, &ty);
        const float err[2] = {tx - in->pos_x[s], ty - in->pos_y[s]};
        if (g_ms.goto_first) {
            g_ms.goto_first = 0;
            for (int i = 0; i < 2; i++) {
                // Five percent of each axis distance, at least 0.2 m: 10 m along x gives 0.5 m,
                // anything up to 4 m gives 0.2 m.
                g_ms.tol[i] = std::fmax(0.2f, 0.05f * std::fabs(err[i]));
                g_ms.reached[i] = 0;
            }
        }
        g_ms.speed_limit = T > 0.0f ? constrain_f(1.1f * g_ms.goto_dist / T, 0.5f, 3.0f) : 3.0f;
        for (int i = 0; i < 2; i++) {
            // Each axis latches on its own, so the two need not be inside their tolerance in the
            // same cycle.
            if (std::fabs(err[i]) < g_ms.tol[i]) g_ms.reached[i] = 1;
            if (g_ms.done[CH_HEADING] && g_ms.done[CH_TURN])
                pos_gains_goto(i, std::fabs(err[i]) > 0.3f ? 0 : 1);
        }
        if (g_ms.reached[0] && g_ms.reached[1]) g_ms.done[CH_GOTO] = 1;
    } else {
        // Settles at 0.009 / (1 - 0.997) = 3 m/s, the normal speed limit, in the same way as the
        // climb limit.
        g_ms.speed_limit = 0.009f + 0.997f * g_ms.speed_limit;
    }
    pos_hold_step(dt, g_ms.speed_limit, 1.5f, 0, 1);
}

void ms_arc(float dt) {
    Mission &m = g_ms;
    if (m.swept < m.total) {
        const float step = m.rate * dt;
        m.angle += m.arc_dir ? -step : step;
        m.swept += step;
        const float a = m.angle * DEG;
        // The angle counts from the y axis, hence sine for x and cosine for y. It has to match the
        // atan2 argument order in mission_cmd_arc.
        pos_set_target(CTL_SRC_LOC, m.cx + m.radius * std::sin(a), m.cy + m.radius * std::cos(a));
        pos_gains_mission();
    } else {
        m.done[CH_ARC] = 1;
    }
    pos_hold_step(dt, 3.5f, 1.2f, 0, 1);
}

// The vertical and yaw parts run every cycle beside exactly one horizontal part, chosen in the
// order attitude, velocity, go-to or hold, arc. This is why several channels can be open together.
void mission_update(float dt, const StickCommand *cmd, int) {
    const ctl_inputs_t *in = ctl_inputs();
    // The unscaled sticks: the commands read 0 while a mission runs.
    if (cmd->roll_unscaled != 0.0f || cmd->pitch_unscaled != 0.0f || cmd->yaw_unscaled != 0.0f ||
        cmd->throttle_unscaled != 0.0f) {
        mode_resume();
        return;
    }
    if (g_ms.abs_target)
        g_ms.loc_invalid_time = in->pos_valid[CTL_SRC_LOC] ? 0.0f : g_ms.loc_invalid_time + dt;
    ms_vertical(dt);
    ms_yaw(dt);
    if (!g_ms.done[CH_ATT]) {
        att_angle_rp_step(dt, g_ms.roll, g_ms.pitch, 0.5f);
    } else if (!g_ms.done[CH_VEL]) {
        // Position targets move along with the aircraft, so a later hold does not fly back to
        // where the velocity command began.
        pos_capture_all();
        vel_xy_step(dt, g_ms.vx, g_ms.vy, 3.0f, 0.5f);
    } else if (!g_ms.arc_running) {
        ms_goto(dt);
    } else {
        ms_arc(dt);
    }
    bool all = true;
    for (uint8_t d : g_ms.done) all = all && d;
    // Attitude, velocity and yaw rate are never marked done by the update, so those commands fly
    // until a stick moves or another command or mode replaces them. The others hand over as soon
    // as every channel is finished.
    if (g_ms.single && all) {
        g_ms.single = 0;
        g_ms.arc_running = 0;
        mode_resume();
    }
}

}  // namespace

void modes_nav_fill() {
    const mode_hooks_t poshold = {poshold_check, poshold_init, no_exit, poshold_update};
    modes_slot_set(MODE_POSHOLD, &poshold);
    const mode_hooks_t jump = {pos_check, jump_init, jump_exit, jump_update};
    modes_slot_set(MODE_JUMP, &jump);
    const mode_hooks_t local360 = {pos_check, local360_init, local360_exit, local360_update};
    modes_slot_set(MODE_LOCAL360, &local360);
    const mode_hooks_t circle = {pos_check, circle_init, no_exit, circle_update};
    modes_slot_set(MODE_CIRCLE, &circle);
    const mode_hooks_t flip = {pos_check, flip_init, flip_exit, flip_update};
    modes_slot_set(MODE_FLIP, &flip);
    const mode_hooks_t rth = {rth_check, rth_init, rth_exit, rth_update};
    modes_slot_set(MODE_RTH, &rth);
    const mode_hooks_t track = {pos_check, track_init, no_exit, track_update};
    modes_slot_set(MODE_TRACK_LINES, &track);
    const mode_hooks_t mission = {mission_check, mission_init, mission_exit, mission_update};
    modes_slot_set(MODE_MISSION, &mission);
    // Static storage starts at 0, which would read as every channel open, so the flags must be set
    // before the mission mode or mission_channels uses them.
    ms_reset_channels();
    (void)no_check;
}

// A null pointer restores the default source.
void modes_set_home_source(int (*home)(NavSnapshot *)) {
    g_home_source = home ? home : nav_home;
}

// 0 before the first return home and after a completed landing; otherwise the phase the last one
// reached, even if the mode has since been left.
int modes_rth_phase() {
    return g_rth.phase;
}

void mission_cmd_attitude(float roll, float pitch) {
    ms_begin(0);
    g_ms.roll = roll;
    g_ms.pitch = pitch;
    g_ms.done[CH_ATT] = 0;
}

void mission_cmd_velocity(float vx, float vy) {
    ms_begin(0);
    g_ms.vx = vx;
    g_ms.vy = vy;
    g_ms.done[CH_VEL] = 0;
}

void mission_cmd_vz(float vz) {
    ms_begin(0);
    g_ms.vz = vz;
    g_ms.done[CH_VZ] = 0;
}

void mission_cmd_yaw_rate(float rate) {
    ms_begin(0);
    g_ms.yaw_rate = rate;
    g_ms.done[CH_YAW_RATE] = 0;
}

void mission_cmd_height(float value) {
    ms_begin(0);
    // Requests are clamped to 0.5 to 5 m, so 8 m becomes 5 m.
    const float h = constrain_f(value, 0.5f, 5.0f);
    const CtlSource s = best_alt_source();
    // Brings the present target to a height above ground, since absolute altitudes include the
    // ground reference. Without an altitude source the value is NaN.
    const float now = s == CTL_SRC_NONE ? NAN
                                        : alt_get_target(s) -
                                              (s == CTL_SRC_ABS ? ctl_inputs()->ground_ref : 0.0f);
    // Written as a negation on purpose: comparisons with NaN are false, so an unknown present
    // height opens the channel. A request equal to the present target opens nothing, and the
    // command counts as finished.
    if (!(std::fabs(h - now) < 1e-3f)) {
        alt_set_height(h);
        g_ms.height_first = 1;
        g_ms.done[CH_HEIGHT] = 0;
    }
}

void mission_cmd_heading(float deg) {
    ms_begin(0);
    g_ms.held_heading = wrap_180(deg);
    g_ms.done[CH_HEADING] = 0;
}

void mission_cmd_turn(float angle, int reverse) {
    ms_begin(0);
    if (reverse) angle = -angle;
    float r, p, y;
    att_get_angle_targets(&r, &p, &y);
    // The held heading is the wrapped end point, while turn_goal and turn_sign carry the way
    // there. From a yaw target of 30 degrees, a turn of 270 ends at -60 but goes the long way
    // round in the positive direction.
    g_ms.held_heading = wrap_180(y + angle);
    g_ms.turn_goal = g_ms.unwrapped + angle;
    g_ms.turn_sign = angle < 0.0f ? -1.0f : 1.0f;
    g_ms.done[CH_TURN] = 0;
}

int mission_cmd_goto(float x, float y) {
    ms_begin(0);
    const CtlSource s = best_pos_source();
    // The channels are already closed at this point, so a refused go-to still cancels the command
    // before it.
    if (s == CTL_SRC_NONE) return 0;
    float tx, ty;
    pos_get_target(s, &tx, &ty);
    if (tx == x && ty == y) return 0;
    const ctl_inputs_t *in = ctl_inputs();
    g_ms.goto_src = s;
    g_ms.goto_dist = std::sqrt((x - in->pos_x[s]) * (x - in->pos_x[s]) +
                               (y - in->pos_y[s]) * (y - in->pos_y[s]));
    pos_set_target(s, x, y);
    g_ms.goto_first = 1;
    g_ms.done[CH_GOTO] = 0;
    return 1;
}

void mission_cmd_arc(float cx, float cy, float seconds_per_half, float half_turns, int reverse) {
    ms_begin(0);
    Mission &m = g_ms;
    float tx, ty;
    // The arc starts from the present local target, not the measured position, so the target moves
    // on without a step. The distance from it to the centre sets the radius.
    pos_get_target(CTL_SRC_LOC, &tx, &ty);
    m.cx = cx;
    m.cy = cy;
    m.radius = std::sqrt((tx - cx) * (tx - cx) + (ty - cy) * (ty - cy));
    m.angle = std::atan2(tx - cx, ty - cy) / DEG;
    m.arc_dir = reverse;
    m.swept = 0.0f;
    // A non-positive or non-finite duration or count is an arc already
    // flown: the position is held, no target becomes inf or NaN.
    const bool ok = seconds_per_half > 0.0f && half_turns > 0.0f &&
                    std::isfinite(seconds_per_half) && std::isfinite(half_turns) &&
                    std::isfinite(m.radius);
    // With 4 s per half turn the rate is 45 degrees per second, and two half turns sweep 360
    // degrees in 8 s.
    m.rate = ok ? 180.0f / seconds_per_half : 0.0f;
    m.total = ok ? half_turns * 180.0f : 0.0f;
    m.arc_running = 1;
    m.done[CH_ARC] = 0;
}

void mission_channels(uint8_t out[9]) {
    std::memcpy(out, g_ms.done, sizeof g_ms.done);
}

namespace {

// Arguments arrive low byte first; the cast restores the sign, so the bytes 9C FF give -100.
int16_t s16(const uint8_t *p) {
    return static_cast<int16_t>(p[0] | (p[1] << 8));
}
uint16_t u16(const uint8_t *p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
int8_t s8(uint8_t b) {
    return static_cast<int8_t>(b);
}

// If the mode is refused, the command is dropped, so it cannot start flying when the mission mode
// is entered later for another reason.
void start_mission() {
    if (!set_mode(MODE_MISSION, 0.0f, 0.0f)) {
        ms_reset_channels();
        g_ms.single = 0;
    }
}

void position_hold() {
    set_mode(MODE_POSHOLD, 0.0f, 0.0f);
}

}  // namespace

void modes_remote_command(uint8_t code, const uint8_t *a, int len) {
    // The longest commands read bytes 0 to 5, so this one test covers every case below.
    if (len < 6) return;
    switch (code) {
        case 14: {
            const float h = u16(a + 4) * 0.01f;
            if (ctl_inputs()->pos_valid[CTL_SRC_LOC])
                mission_cmd_goto(u16(a) * 0.01f, u16(a + 2) * 0.01f);
            if (h > 0.0f) {
                // mission_cmd_height closes all channels, the go-to included. Its target and
                // source survive, so reopening the flag lets position and height be flown
                // together.
                const int go = !g_ms.done[CH_GOTO];
                mission_cmd_height(h);
                if (go) g_ms.done[CH_GOTO] = 0;
            }
            start_mission();
            break;
        }
        case 44: {
            const float h = u16(a + 4) * 0.01f;
            // Coordinates are signed centimetres here, so -150 means -1.5 m. Command 14 reads them
            // unsigned and cannot express negative positions.
            mission_cmd_goto(s16(a) * 0.01f, s16(a + 2) * 0.01f);
            if (h > 0.0f) {
                const int go = !g_ms.done[CH_GOTO];
                mission_cmd_height(h);
                if (go) g_ms.done[CH_GOTO] = 0;
            }
            start_mission();
            break;
        }
        case 15: {
            static const float H[3] = {0.36f, 0.6f, 0.8f}, V[3] = {0.05f, 0.1f, 0.2f};
            // Both bytes are checked before they index the tables: a direction from 1 to 6 and a
            // speed step from 1 to 3. Anything else is answered by holding position.
            if (a[1] < 1 || a[1] > 3 || a[0] < 1 || a[0] > 6) {
                position_hold();
                break;
            }
            // Direction 1 with step 2 flies 0.6 m/s along positive x; direction 6 with step 3
            // sinks at 0.2 m/s.
            const float h = H[a[1] - 1], v = V[a[1] - 1];
            switch (a[0]) {
                case 1:
                    mission_cmd_velocity(h, 0.0f);
                    break;
                case 2:
                    mission_cmd_velocity(-h, 0.0f);
                    break;
                case 3:
                    mission_cmd_velocity(0.0f, -h);
                    break;
                case 4:
                    mission_cmd_velocity(0.0f, h);
                    break;
                case 5:
                    mission_cmd_vz(v);
                    break;
                default:
                    mission_cmd_vz(-v);
                    break;
            }
            start_mission();
            break;
        }
        case 16:
            // The angle is sent in whole degrees without a sign; a first byte of 2 reverses the
            // direction.
            mission_cmd_turn(u16(a + 1), a[0] == 2);
            start_mission();
            break;
        case 40: {
            if (!(a[0] & 7)) {
                position_hold();
                break;
            }
            // Called once for all parts: using the mission_cmd functions would let each part close
            // the one before it. The bits 1, 2 and 4 then open yaw rate, horizontal and vertical
            // velocity in any combination.
            ms_begin(0);
            if (a[0] & 1) {
                // Signed tenths of a rad/s, so the byte FB, which is -5, gives -0.5 rad/s. The
                // velocities below are signed hundredths of a m/s.
                g_ms.yaw_rate = s8(a[1]) / 10.0f;
                g_ms.done[CH_YAW_RATE] = 0;
            }
            if (a[0] & 2) {
                g_ms.vx = s8(a[2]) / 100.0f;
                g_ms.vy = s8(a[3]) / 100.0f;
                g_ms.done[CH_VEL] = 0;
            }
            if (a[0] & 4) {
                g_ms.vz = s8(a[4]) / 100.0f;
                g_ms.done[CH_VZ] = 0;
            }
            start_mission();
            break;
        }
        case 42:
            // Both mode parameters are sent as unsigned hundredths. For a flip the first is the
            // direction, so a raw 200 becomes 2.0 and selects a positive pitch flip.
            set_mode(a[0], u16(a + 1) * 0.01f, u16(a + 3) * 0.01f);
            break;
        default:
            break;
    }
}
