// The one door through which the system state, the failsafe and the
// commands change the flight mode. The mode manager installs its functions
// once; until it does, every change is refused (set_mode returns 0), the
// current mode reads as stabilize and no mission runs.
#pragma once

#include <cstdint>

enum FlightMode : int8_t {
    MODE_STABILIZE = 0,
    MODE_ALTHOLD = 1,
    MODE_POSHOLD = 2,
    MODE_TAKEOFF = 3,
    MODE_LAND = 4,
    MODE_MISSION = 6,
    MODE_CIRCLE = 7,
    MODE_FLIP = 8,
    MODE_RTH = 9,
    MODE_STOP = 10,
    MODE_LOCAL360 = 11,
    MODE_JUMP = 12,
    MODE_TRACK_LINES = 13,
    MODE_COUNT = 14,
};

struct mode_gate_t {
    int (*set_mode)(int id, float a, float b);  // nonzero when the change happened
    int (*get)();                               // current mode id
    void (*mission_stop)();                     // stops a running mission
};

// Installs `gate` (copied; null entries keep the refusing defaults).
void mode_gate_install(const mode_gate_t *gate);
int set_mode(int id, float a, float b);
int mode_get();
void mode_mission_stop();
