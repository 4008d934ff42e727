// The GPS receiver's UBX and NMEA parsers over the same bytes, with every
// completed NAV-PVT decoded and every completed NMEA solution taken.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sensing/gps_frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ubx_parser_t u;
    ubx_parser_reset(&u);
    nmea_parser_t n;
    nmea_parser_reset(&n);
    for (size_t i = 0; i < size; i++) {
        ubx_frame_t f;
        if (ubx_parser_feed(&u, data[i], &f)) {
            if (f.len > UBX_PAYLOAD_MAX) abort();
            // An exact-size copy so that a read past the payload is caught.
            std::vector<uint8_t> payload(f.payload, f.payload + f.len);
            gps_sample s = {};
            if (f.cls == UBX_CLASS_NAV && f.id == UBX_ID_NAV_PVT)
                ubx_decode_nav_pvt(payload.data(), payload.size(), &s);
        }
        if (u.got > UBX_PAYLOAD_MAX || n.len > NMEA_LINE_MAX) abort();
        nmea_parser_feed(&n, static_cast<char>(data[i]));
        if (nmea_complete(&n)) {
            gps_sample s;
            nmea_take(&n, &s);
        }
    }
    return 0;
}
