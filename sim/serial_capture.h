// Every byte that crosses the simulated serial ports, with the simulated
// time it crossed, in one file (root/.sim/serial.cap) for tests to decode:
// records of
//
//   double t (s, little-endian)  uint8 port (0..2)  uint8 dir  uint16 n  n bytes
//
// dir 0: from the simulator to pilot; dir 1: from pilot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

bool serial_capture_open(const std::string &path);
void serial_capture(double t, int port, int dir, const uint8_t *data, size_t n);
void serial_capture_close();

}  // namespace sim
