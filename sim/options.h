// dronesim's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct Options {
    std::string scenario;
    double duration = -1;  // simulated seconds
    std::string trace;
    double trace_rate = 100;
    double status_interval = 1.0;
    bool calibrated = true;
    bool start_pilot = true;
    std::string pilot;
    int skyrelay = -1;  // -1: when built
    std::string skyrelay_path;
    std::vector<std::string> pilot_args;
    double speed = 1;         // simulated seconds per wall second, 0: as fast as it goes
    uint32_t seed = 12345;    // of the sensor noise
    bool free_clock = false;  // pilot on its own clock, the world paced to the wall
    bool paused = false;      // held at t = 0 until "go"
    double ambient = 27.0;    // degC around the vehicle
    bool uwb = false;         // a UWB receiver on ttyS0
    double uwb_x = 0, uwb_y = 0;
};

void usage();
// False on anything it does not know or a bad value.
bool parse_options(int argc, char **argv, Options *o);

}  // namespace sim
