// The mode manager: fourteen slots of {check, init, exit, update}, exactly
// one current mode, the order of a mode change, and the basic modes
// (stabilize, altitude hold, take-off, land, stop). The navigation and trick
// modes live in modes_nav.cpp and fill their slots through modes_slot_set.
//
//     modes_init();                 // table filled, set_mode installed
//     set_mode(MODE_TAKEOFF, 1.2f, 0.0f);
//     mode_update(dt);              // once per cycle, main-loop step 16
#pragma once

#include <cstdint>

#include "flight/mode_gate.h"
#include "input/stick.h"

struct mode_hooks_t {
    int (*check)();
    void (*init)(float a, float b);
    void (*exit)();
    void (*update)(float dt, const StickCommand *cmd, int id);
};

// Fills the table, installs set_mode / mode_get in the gate and the
// remote's mode requests; prints nothing. Returns 1.
int modes_init();
// The manager's own functions (the gate's set_mode calls modes_set).
int modes_set(int id, float a, float b);
int modes_current();
void mode_update(float dt);
// The flight ended (a landing finished): the mission module is told, then
// MODE_STOP.
void mode_stop_then();
// A pilot took over from a landing or a command: mission again when one
// runs (else land), else position hold, else altitude hold.
void mode_resume();
// Replaces one slot (tests; the navigation modes at init). Ids outside the
// table are ignored.
void modes_slot_set(int id, const mode_hooks_t *hooks);
// The landed-thrust check shared by altitude and position hold: 1 once the
// thrust command has been at most 0.1 for more than 1.5 s of dt.
int modes_landed_thrust(float dt);
void modes_landed_thrust_reset();
// Mission hooks (the mission module installs them; until then no mission
// runs).
struct mode_mission_links_t {
    int (*running)();
    void (*ended)();        // the flight ended (mode_stop_then)
    void (*resumed)();      // MODE_MISSION accepted again by mode_resume
    void (*reset_tasks)();  // per-task flags before resuming
};
void modes_set_mission_links(const mode_mission_links_t *links);
int modes_mission_running();
// Set by return home so that the landing keeps its horizontal targets.
void modes_land_keep_targets(int on);

// Navigation and trick modes (modes_nav.cpp).
struct NavSnapshot;
// Where return home reads the recorded home (default nav_home; tests).
void modes_set_home_source(int (*home)(NavSnapshot *));
int modes_rth_phase();
// Mission single commands (angles in degrees, speeds in m/s, rates in
// rad/s); each opens its channel, MODE_MISSION then flies it.
void mission_cmd_attitude(float roll, float pitch);
void mission_cmd_velocity(float vx, float vy);
void mission_cmd_vz(float vz);
void mission_cmd_yaw_rate(float rate);
void mission_cmd_height(float value);
void mission_cmd_heading(float deg);
void mission_cmd_turn(float angle, int reverse);
// 0 when no position is valid or the target is the current one.
int mission_cmd_goto(float x, float y);
void mission_cmd_arc(float cx, float cy, float seconds_per_half, float half_turns, int reverse);
// Done flags: attitude, velocity, go-to, arc, vertical velocity, height,
// yaw rate, turn, heading (1 idle or finished).
void mission_channels(uint8_t out[9]);
void modes_nav_fill();
// Remote commands that become mission single commands (14, 15, 16, 40, 44)
// and mode settings (42); the code and its argument bytes.
void modes_remote_command(uint8_t code, const uint8_t *args, int len);
