// Radio link driver (device-table slot 8): the co-processor on serial port
// 2 that relays the handheld remote and reports its own laser or sonar
// range, optical flow, a status byte and the battery reading.
//
// link_radio_register plugs the driver into the device table (before
// hal_init, which opens it). link_radio_poll, the update right after the
// serial pump, takes the port's bytes of the cycle and decodes the
// co-processor's messages, so the range finder, the flow and the battery
// modules read this cycle's values whichever of them runs first; the RC
// module reads the same bytes through hal_rc_read for the remote's
// messages.
#pragma once

#include <cstdint>

#include "input/radio_codec.h"

constexpr int RADIO_PORT = 2;

// Plugs the driver into slot 8 (registration phase). Returns 1.
int link_radio_register();

// Open step: resets the parser, sends the 0xFB init frame, prints its
// lines. Always reports present.
int link_radio_open();
// Copies the port's bytes of this cycle (at most `max`) to `dst`, sets *n
// and decodes the co-processor's messages among them. Returns 1 when bytes
// came.
int link_radio_read(uint8_t *dst, int *n, int max);
// The decoding part of link_radio_read, for bytes from elsewhere.
void link_radio_feed(const uint8_t *bytes, int n);
// Writes one 16-byte frame; 1 when all of it was written.
int link_radio_send(const uint8_t *frame, int len);

// The filtered range (m), the last sonar quality and whether a new range
// came since the last call (the flag is cleared).
int link_radio_range(float *range, int *quality, int *fresh);
// Flow x, y (x 46.1), quality / 200, whether new since the last call.
int link_radio_flow(float flow_xy[2], float *quality, int *fresh);
// The last battery reading (byte 7 x 256 + byte 8 of a sonar message);
// returns 1 when it is new since the last call.
int link_radio_battery(uint16_t *raw);
uint8_t link_radio_status();

// Update step: link_radio_read into the cycle buffer.
void link_radio_poll(float dt);
// This cycle's bytes (the RC module's source); returns their count.
int link_radio_cycle_bytes(uint8_t *dst, int len);
