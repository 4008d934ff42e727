// Slot 21: an NMEA receiver on /dev/ttyS3. A solution is delivered once a
// valid RMC, a GGA and a GSA were read and the line has then been quiet for
// more than 10 ms (the end of the receiver's burst).
#include "core/console.h"
#include "sensing/gps_frames.h"
#include "sensing/hal_dev.h"

namespace {

nmea_parser_t g_nmea;
float g_quiet;

int nmea_open() {
    if (hal_gps_port_open() < 0) return 0;
    nmea_parser_reset(&g_nmea);
    g_quiet = 0.0f;
    console_infof(MOD_HAL, "use gps nmea\r\n");
    return 1;
}

int nmea_read(float dt, gps_sample *s) {
    return hal_gps_nmea_feed(dt, s);
}

const hal_gps_ops NMEA_GPS = {.read = nmea_read};

}  // namespace

const hal_driver_t HAL_DRV_GPS_NMEA = {.open = nmea_open, .gps = &NMEA_GPS};

int hal_gps_nmea_feed(float dt, gps_sample *s) {
    uint8_t buf[128];
    const int n = hal_gps_port_read(buf, sizeof buf);
    for (int i = 0; i < n; i++) nmea_parser_feed(&g_nmea, static_cast<char>(buf[i]));
    if (n > 0) {
        g_quiet = 0.0f;
        return 0;
    }
    g_quiet += dt;
    if (g_quiet <= 0.01f || !nmea_complete(&g_nmea)) return 0;
    nmea_take(&g_nmea, s);
    s->fresh = 1;
    return 1;
}
