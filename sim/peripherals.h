// The simulator's peripherals besides the FUSE devices: /dev/ttyS0..2 as
// pseudo-terminals (the radio co-processor and the handheld remote on
// ttyS2, the other two quiet), optical flow on System V queue 1234, the live
// control file, the trace, the status line and the announcement of the
// ports that pilot and Skyrelay open.
#pragma once

#include <string>

#include "scenario.h"
#include "world.h"

namespace sim {

struct PeripheralConfig {
    std::string trace_path;      // empty: no trace
    double trace_rate = 100;     // lines per second
    double status_interval = 1;  // seconds, 0: no status line
};

// Sets everything up under the board root (it must hold the .sim folder)
// and says what it did; false on the first failure (peripherals_close then
// removes what was made).
bool peripherals_open(World *w, const PeripheralConfig &cfg);
// The 100 Hz thread that drives them.
bool peripherals_start();
// Actions written to the control file since the last call.
int peripherals_take_live(Action *out, int max);
void peripherals_stop();
void peripherals_close();

}  // namespace sim
