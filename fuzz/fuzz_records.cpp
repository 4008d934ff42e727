// The sensor record decoders (IMU, both barometers, flow) and the
// integrated device's frame parser. The first byte picks the decoder; the
// rest is the record.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sensing/hal_records.h"

namespace {

void finite(float v) {
    if (!std::isfinite(v)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    // An exact-size copy so that a read past the record is caught.
    std::vector<uint8_t> rec(data + 1, data + size);
    const uint8_t *r = rec.empty() ? nullptr : rec.data();
    size_t n = rec.size();
    switch (data[0] % 5) {
        case 0: {
            imu_sample_t s = {};
            if (imu_decode(r, n, &s)) {
                finite(s.acc.x), finite(s.acc.y), finite(s.acc.z);
                finite(s.gyro.x), finite(s.gyro.y), finite(s.gyro.z);
                finite(s.temp), finite(s.cutoff_xy), finite(s.cutoff_z);
            }
            break;
        }
        case 1:
        case 2: {
            float p = 0, t = 0;
            int ok = data[0] % 5 == 1 ? dps280_decode(r, n, &p, &t) : spl06_decode(r, n, &p, &t);
            if (ok) {
                finite(p), finite(t);
                finite(baro_altitude(p, 1013.25f));
            }
            break;
        }
        case 3: {
            flow_msg_t m;
            memset(&m, 0, sizeof m);
            flow_decode(r, n, &m);
            break;
        }
        default: {
            intdev_parser_t p;
            intdev_parser_reset(&p);
            for (size_t i = 0; i < n; i++) intdev_parser_feed(&p, rec[i]);
            uint8_t frame[INTDEV_TX_FRAME];
            intdev_build_frame(r, n < INTDEV_TX_DATA_MAX ? n : INTDEV_TX_DATA_MAX, frame);
            break;
        }
    }
    return 0;
}
