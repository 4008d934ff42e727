// A mode gate that accepts every change and checks its arguments, so the
// fuzz targets reach the code behind flight commands without a vehicle.
#pragma once

#include <cmath>
#include <cstdlib>

#include "flight/mode_gate.h"

namespace fuzz_gate {

inline int accept(int id, float a, float b) {
    // A mode id is a byte of the message; its arguments are finite numbers.
    if (id < 0 || id > 255 || !std::isfinite(a) || !std::isfinite(b)) abort();
    return 1;
}
inline int current() {
    return 0;
}
inline void stop() {}

inline void install() {
    static const mode_gate_t gate = {accept, current, stop};
    mode_gate_install(&gate);
}

}  // namespace fuzz_gate
