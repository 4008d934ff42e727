// The radio co-processor and the handheld remote as pilot meets them on
// ttyS2: which frames are due at each 10 ms tick of simulated time.
//
// The remote sends its sticks every 20 ms, tagged with the sequence number
// of its key stream; a key press moves the number and the frame (with the
// key) is repeated, as a real remote does. Commands have their own stream
// and number, sent on the odd ticks while one is being repeated. pilot runs
// a key or command only on a new number after a valid one, and a new number
// of one stream resets the other, so every new number is preceded by one
// frame with the old number ("priming"): each key and command asked for
// runs exactly once, whatever was reset before.
//
// The co-processor's own messages: sonar range and battery (id 5) or laser
// range (id 3) at 25 Hz, status (id 4) at 1 Hz, flow (id 6) at 10 Hz.
#pragma once

#include <cstdint>
#include <vector>

#include "records.h"
#include "scenario.h"

namespace sim {

// The scenario's radio switches (kept in the world).
struct RadioSwitches {
    bool raw_channels = false;  // channels[] instead of the sticks
    int channels[4] = {500, 500, 500, 500};
    int cmd_code = 0;
    uint8_t cmd_args[10] = {};
    int cmd_seq = 0;  // bumped on every command action
    RangeMode range = RangeMode::Sonar;
    uint8_t raw[256] = {};  // raw bytes waiting to be sent
    int raw_len = 0;
};

// Applies a command, channels, range or radio action; false for others.
bool radio_switch_apply(RadioSwitches *r, const Action &a);

struct RadioPeerInput {
    bool remote_on = true;
    double sticks[4] = {0, 0, 0, 0};  // -1..1
    int key = 0, subcode = 0, key_seq = 0;
    RadioSwitches sw;
    double range_m = 0;     // slant range to the ground
    bool range_ok = false;  // within the sensor's reach and not cut
    double batt_volts = 0;
    double flow_rad[2] = {0, 0};
};

struct RadioPeer {
    int stick_tag = 1;
    int seen_key_seq = 0;
    int key_frames = 0;
    int cmd_tag = 1;
    int seen_cmd_seq = 0;
    int cmd_frames = 0;
};

// How many times a new key or command frame is sent.
constexpr int kRadioRepeats = 10;

// Appends the frames due at tick `tick` (10 ms each) to `out`, then the raw
// bytes of in.sw. True when a battery reading (id 5) is among them.
bool radio_peer_tick(RadioPeer *p, const RadioPeerInput &in, unsigned tick,
                     std::vector<uint8_t> *out);

// The remote's id-1 frame from raw channel values.
void radio_remote_channels(int seq, const int channels[4], int key, int subcode,
                           uint8_t out[kRadioFrame]);
// The remote's id-2 frame.
void radio_command(int seq, int code, const uint8_t *args, int nargs, uint8_t out[kRadioFrame]);

}  // namespace sim
