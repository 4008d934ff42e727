// qvlink bytes from the phone application through the parser into the
// handlers of every group, on either channel, with the link's state reset
// before each input. The first byte picks the channel and how the rest is
// split into reads.
#include <cstdint>
#include <cstdlib>

#include "fuzz_gate.h"
#include "fuzz_root.h"
#include "link/qvlink.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    fuzz_gate::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    qvlink_init();
    int channel = data[0] & 1;
    size_t piece = (data[0] >> 1) + 1;  // 1 to 128 bytes per read
    for (size_t at = 1; at < size; at += piece) {
        size_t n = size - at < piece ? size - at : piece;
        qvlink_parse(channel, data + at, n);
    }
    qvlink_update(0.02f);
    qvlink_link_update(0.02f);
    return 0;
}
