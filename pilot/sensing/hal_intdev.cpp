// Slot 13: the int_dev0 vision module on serial port 1, and its range.
#include <cstring>

#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal_dev.h"

namespace {

intdev_parser_t intdev_parser;
float intdev_range;    // metres, latest good frame
float intdev_range_f;  // smoothed
// 255 means no range is waiting. Open and each delivery set it, so a smoothed range is handed out
// once and then needs a new frame.
uint8_t intdev_status = 255;

int int_dev0_open() {
    intdev_parser_reset(&intdev_parser);
    intdev_status = 255;
    console_infof(MOD_HAL, "use int_dev0\r\n");
    return 1;
}

int int_dev0_range(float, float *range_m, int *status, int *valid) {
    // Only status 0 is delivered; with any other value the outputs stay untouched.
    if (intdev_status != 0) return 0;
    *range_m = intdev_range_f;
    *status = intdev_status;
    *valid = 1;
    intdev_status = 255;
    return 1;
}

const hal_range_ops INTDEV_RANGE = {.read = int_dev0_range};

}  // namespace

const hal_driver_t HAL_DRV_INTDEV = {.open = int_dev0_open, .range = &INTDEV_RANGE};

int hal_intdev_read(uint8_t *dst, int len) {
    if (!hal_present(HAL_SLOT_INT_DEV0)) return 0;
    uint8_t buf[UART_RX_SIZE];
    int n = uart_read(HAL_EXT_PORT, buf, sizeof buf);
    int got = 0;
    for (int i = 0; i < n; i++) {
        if (!intdev_parser_feed(&intdev_parser, buf[i])) continue;
        const uint8_t *pl = intdev_parser.payload;
        // Low byte first, in millimetres: bytes 0xDC 0x05 make 1500, which is 1.5 m.
        intdev_range = static_cast<float>(pl[17] | (pl[18] << 8)) / 1000.0f;
        const uint8_t status = pl[19];
        // Status 255 keeps a frame out of the smoothing, yet its payload is still copied out
        // below.
        if (status != 255) {
            // Each frame moves the result 40% of the way: from 0, two frames of 1 m give 0.4 and
            // then 0.64.
            intdev_range_f = 0.4f * intdev_range + 0.6f * intdev_range_f;
            intdev_status = status;
        }
        // Copies 0 to INTDEV_PAYLOAD bytes; with several frames in one batch the last one remains
        // in dst.
        int m = len < 0 ? 0
                        : (len > static_cast<int>(INTDEV_PAYLOAD) ? static_cast<int>(INTDEV_PAYLOAD)
                                                                  : len);
        if (dst && m) std::memcpy(dst, pl, static_cast<size_t>(m));
        got = 1;
    }
    return got;
}

int hal_intdev_write(const uint8_t *data, int len) {
    if (len < 0) return 0;
    uint8_t frame[INTDEV_TX_FRAME];
    if (!intdev_build_frame(data, static_cast<size_t>(len), frame)) return 0;
    if (!hal_present(HAL_SLOT_INT_DEV0)) return 0;
    return uart_write(HAL_EXT_PORT, frame, sizeof frame) == static_cast<int>(sizeof frame) ? 1 : 0;
}
