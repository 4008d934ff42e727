// The simulator's peripherals besides the FUSE devices: /dev/ttyS0..2 as
// pseudo-terminals (the radio co-processor and the handheld remote on
// ttyS2, the other two quiet), optical flow on System V queue 1234, the live
// control file, the trace, the status line and the announcement of the
// ports that pilot and Skyrelay open.
#pragma once

#include <string>
#include <vector>

#include "scenario.h"
#include "world.h"

namespace sim {

// One line of the live control file: a scenario action without its time,
// or a command that holds and releases the simulation.
struct ControlCommand {
    enum Kind { Act, PauseAt, PauseOn, Go } kind = Act;
    Action action;
    double time = 0;      // PauseAt: simulated seconds
    std::string pattern;  // PauseOn: POSIX extended regular expression
};

struct PeripheralConfig {
    std::string trace_path;       // empty: no trace
    double trace_rate = 100;      // lines per second
    double status_interval = 1;   // seconds, 0: no status line
    bool confirm_serial = false;  // count what is sent on ttyS2 for peripherals_settle_serial
    bool uwb = false;             // a UWB receiver on ttyS0 reporting (uwb_x, uwb_y)
    double uwb_x = 0, uwb_y = 0;
    uint32_t seed = 12345;
};

// Sets everything up under the board root (it must hold the .sim folder)
// and says what it did; false on the first failure (peripherals_close then
// removes what was made).
bool peripherals_open(World *w, const PeripheralConfig &cfg);
// Everything due at simulated time t (seconds), a multiple of 10 ms; `n`
// counts the 10 ms instants from the start.
void peripherals_tick(double t, unsigned n);
// One trace line of the world as it is now, stamped t.
void peripherals_trace(double t);
// Writes out what the trace holds so far (the run is held).
void peripherals_flush();
// Waits (at most limit_s of wall time) until the bytes sent on ttyS2 since
// the last call are readable on pilot's side of the line; false when they
// did not all arrive in time.
bool peripherals_settle_serial(double limit_s);
// Commands written to the control file since the last call, in order.
void peripherals_take_control(std::vector<ControlCommand> *out);
void peripherals_close();

}  // namespace sim
