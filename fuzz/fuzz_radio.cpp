// The radio co-processor's frame parser in both modes, its range filters and
// the remote's protocol, fed the same bytes in pieces the input chooses.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_gate.h"
#include "fuzz_root.h"
#include "input/radio_codec.h"
#include "input/remote.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    fuzz_root::make();
    fuzz_gate::install();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    radio_parser_t own, all;
    radio_parser_reset(&own, RADIO_PARSE_OWN);
    radio_parser_reset(&all, RADIO_PARSE_ALL);
    radio_range_t range;
    radio_range_reset(&range);
    for (size_t i = 0; i < size; i++) {
        if (radio_parser_feed(&own, data[i])) {
            if (own.tag != RADIO_TAG_OWN) abort();
            const uint8_t *p = own.payload;
            if (p[0] == RADIO_MSG_LASER) {
                uint32_t count =
                    (uint32_t)p[1] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 8 | p[4];
                radio_range_laser(&range, count);
            } else if (p[0] == RADIO_MSG_SONAR) {
                radio_range_sonar(&range, (uint16_t)(p[1] << 8 | p[2]),
                                  (uint16_t)(p[3] << 8 | p[4]));
            }
            if (range.fresh && !std::isfinite(range.filtered)) abort();
        }
        radio_parser_feed(&all, data[i]);
        if (own.state > RADIO_WAIT_SUM || all.state > RADIO_WAIT_SUM) abort();
        if (own.index > RADIO_PAYLOAD_SIZE || all.index > RADIO_PAYLOAD_SIZE) abort();
    }

    // The remote's parser over the same bytes, one cycle per 16-byte piece
    // with the cycle time taken from the piece's first byte.
    remote_reset();
    for (size_t at = 0; at < size; at += RADIO_FRAME_SIZE) {
        size_t n = size - at < RADIO_FRAME_SIZE ? size - at : RADIO_FRAME_SIZE;
        float dt = (data[at] & 0x3f) * 0.01f;
        remote_process(data + at, static_cast<int>(n), dt);
        float sticks[4];
        remote_sticks(sticks);
        for (float s : sticks)
            if (!std::isfinite(s)) abort();
    }
    return 0;
}
