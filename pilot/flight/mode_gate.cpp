/*
 * Forwards mode requests through a set of function pointers that is complete at all times, so
 * callers need no null checks.
 */
#include "flight/mode_gate.h"

namespace {

int refuse_set(int, float, float) {
    return 0;
}
int stabilize() {
    return MODE_STABILIZE;
}
void no_mission() {}

const mode_gate_t DEFAULTS = {refuse_set, stabilize, no_mission};
mode_gate_t g_gate = DEFAULTS;

}  // namespace

void mode_gate_install(const mode_gate_t *gate) {
    // Starting from the defaults makes a null entry fall back to them instead of keeping a
    // previously installed function.
    g_gate = DEFAULTS;
    if (!gate) return;
    if (gate->set_mode) g_gate.set_mode = gate->set_mode;
    if (gate->get) g_gate.get = gate->get;
    if (gate->mission_stop) g_gate.mission_stop = gate->mission_stop;
}

int set_mode(int id, float a, float b) {
    return g_gate.set_mode(id, a, b);
}

int mode_get() {
    return g_gate.get();
}

void mode_mission_stop() {
    g_gate.mission_stop();
}
