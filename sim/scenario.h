// Scenario files: a short text of timed actions so that tests and users
// replay the same flight.
//
//   # comment
//   <time> <action> [arguments]
//
// <time> is seconds from the start of the simulation, or "+s" seconds after
// the previous line. Actions:
//   hold <roll> <pitch> [<yaw>]   hold the vehicle by hand at an attitude (deg)
//   release                        let go of it
//   key <code> [<subcode>]         press a key on the handheld remote
//   sticks <roll> <pitch> <yaw> <throttle>   move the remote's sticks (-1..1)
//   remote on|off                  switch the handheld remote on or off
//   cut <sensor> [<seconds>]       silence imu, baro, flow, sonar or radio
//   restore <sensor>               bring it back
//   battery <volts>                open-circuit voltage of the pack (sag)
//   wind <north> <east> <down>     steady wind (m/s)
//   gust <north> <east> <down> <seconds>   a gust on top of the wind
//   carry <north> <east> <up> <speed>      the hand moves the held vehicle in a
//                                  straight line (m, m/s), keeping its attitude
//   accel_error <m/s^2>            error of the accelerometer's body z axis
//   end                            end of the run
//   command <code> [<byte>...]     a command from the remote (up to 10 argument bytes)
//   channels <c0> <c1> <c2> <c3>   the remote's raw stick channels (0..65535, centre 500)
//   range sonar|laser|off          which range the co-processor reports
//   radio <hex>                    raw bytes on ttyS2 as the co-processor sends them
//                                  (2 to 64 hex digits, written at once)
//   bump <north> <east> <down> <seconds>   a push: that velocity change (m/s)
//                                  spread evenly over the time
//   ambient <degrees C>            air temperature from now on
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class ActionKind {
    Hold,
    Release,
    Key,
    Sticks,
    Remote,
    Cut,
    Restore,
    Battery,
    Wind,
    Gust,
    Carry,
    AccelError,
    End,
    Command,
    Channels,
    Range,
    Radio,
    Bump,     // north east down seconds: that velocity change, spread over the time
    Ambient,  // air temperature, degrees Celsius
};

enum class RangeMode { Sonar, Laser, Off };

enum class Sensor { Imu, Baro, Flow, Sonar, Radio };

struct Action {
    double time = 0;
    ActionKind kind = ActionKind::End;
    double v[4] = {0, 0, 0, 0};
    int n = 0;  // number of numeric arguments given
    Sensor sensor = Sensor::Imu;
    bool on = false;  // remote on/off
    int line = 0;     // line in the file, for messages
    RangeMode range = RangeMode::Sonar;
    uint8_t bytes[32] = {};  // command arguments, raw radio bytes
    int nbytes = 0;
};

struct Scenario {
    std::vector<Action> actions;  // in time order
    double end_time = -1;         // time of "end", or -1
};

// Parses scenario text. On error returns false with a message naming the line.
bool scenario_parse(const std::string &text, Scenario *out, std::string *error);
bool scenario_load(const char *path, Scenario *out, std::string *error);

const char *sensor_name(Sensor s);

}  // namespace sim
