// The UWB receiver's frame parser: any bytes, any split.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "sensing/uwb_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    uwb_parser_t p;
    uwb_parser_reset(&p);
    for (size_t i = 0; i < size; i++) {
        uwb_position_t pos;
        if (uwb_parser_feed(&p, data[i], &pos)) {
            (void)std::isfinite(pos.x);
        }
        if (p.pos > UWB_FRAME_MAX) abort();
    }
    return 0;
}
