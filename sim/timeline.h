// The simulator's stepper: one thread that owns simulated time. It moves the
// world on in 1 ms physics steps, applies the scenario's and the control
// file's actions at their simulated times, runs the peripherals every 10 ms,
// writes the trace, and holds the run where it is told to.
//
// In lockstep pilot-main drives it: each request to sleep until T makes the
// stepper read pilot's output, advance the world to T, deliver every input
// due by T and only then set the clock to T and wake pilot. Otherwise (no
// pilot, or pilot on its own clock) it advances itself, paced to the wall.
#pragma once

#include <cstdint>
#include <string>

#include "children.h"
#include "physics.h"
#include "scenario.h"
#include "world.h"

namespace sim {

struct TimelineConfig {
    World *world = nullptr;
    PhysicsParams params;
    const Scenario *scenario = nullptr;  // null: none
    double duration = -1;                // simulated seconds, -1: none
    double trace_rate = 100;
    double speed = 1;
    bool paused = false;
    bool lockstep = false;
    Child *pilot = nullptr;  // its output is relayed by the stepper in lockstep
};

enum class TimelineEnd { None, Duration, Scenario, Silent };

bool timeline_start(const TimelineConfig &cfg, bool *realtime);
TimelineEnd timeline_end();
// Stops the stepper (safe when never started).
void timeline_stop();
// Every line pilot prints (holds on a pattern; the trace's estimate columns).
void timeline_pilot_line(const std::string &line);

}  // namespace sim
