// The handheld remote's protocol, relayed by the radio co-processor: the
// second parser over the link's bytes of each cycle, the remote's sticks,
// its keys and commands, and one telemetry reply per relayed message.
//
// Sequences: the co-processor relays the remote's frames with the remote's
// sequence number as the tag, repeating each frame. A key (id 1) or a
// command (id 2) runs once, when its frame's sequence differs from the
// stream's previous one and that one was valid; such a new sequence resets
// the other stream, and so does one second without a message of a stream
// (for id 1 the sticks then read 0). The first frame after a reset only
// sets the sequence. Commands run only in the Wi-Fi access-point role.
#pragma once

#include <cstdint>

enum RemoteKey : uint8_t {
    KEY_TAKEOFF = 1,
    KEY_STOP = 2,
    KEY_LAND = 3,
    KEY_ACC_CALIBRATION = 4,
    KEY_LOCAL360 = 5,
    KEY_FLIP = 6,
    KEY_CIRCLE = 8,
    KEY_JUMP = 9,
    KEY_IMAGE_4 = 31,
    KEY_IMAGE_2 = 32,
    KEY_IMAGE_3 = 33,
    KEY_JUMP_ALT = 37,
    KEY_EXTERNAL = 38,
    KEY_WIFI_AP = 39,
    KEY_WIFI_CLIENT = 43,
};

constexpr int REMOTE_SEQ_RESET = -1;

void remote_reset();
// Runs this cycle's link bytes through the parser; acts on the messages
// and answers each relayed one. Returns the number of relayed messages
// (ids 1 and 2) decoded.
int remote_process(const uint8_t *bytes, int n, float dt);
// Roll, pitch, yaw, throttle of the last id-1 frame (-1..1; pitch reversed).
void remote_sticks(float out[4]);
int remote_seq_sticks();
int remote_seq_command();
// Bytes and relayed messages per second, measured each second.
float remote_byte_rate();
float remote_message_rate();
