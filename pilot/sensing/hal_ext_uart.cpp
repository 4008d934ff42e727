// Slot 12: the "ext device uart" on serial port 1, raw and framed.
#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal_dev.h"

namespace {

// The result of the write is not checked, so this slot is present after every probe.
int ext_uart_open() {
    const uint8_t zeros[16] = {};
    uart_write(HAL_EXT_PORT, zeros, sizeof zeros);
    console_infof(MOD_HAL, "use ext device uart\r\n");
    return 1;
}

}  // namespace

const hal_driver_t HAL_DRV_EXT_UART = {.open = ext_uart_open};

int hal_extuart_write(const uint8_t *data, int len) {
    if (!hal_present(HAL_SLOT_EXT_UART) || len < 0) return 0;
    // A partly accepted write also returns 0, though some bytes may have been queued.
    return uart_write(HAL_EXT_PORT, data, len) == len ? 1 : 0;
}

int hal_extuart_write_framed(const uint8_t *data, int len) {
    // The 3 leaves room for the two header bytes and the sum.
    if (!hal_present(HAL_SLOT_EXT_UART) || len < 0 || len > UART_TX_MAX - 3) return 0;
    uint8_t frame[UART_TX_MAX];
    frame[0] = 0xAD;
    frame[1] = 0xFA;
    uint8_t sum = 0;
    for (int i = 0; i < len; i++) {
        frame[2 + i] = data[i];
        // The sum covers the data only and wraps at 256: 0xF0 and 0x20 give 0x10.
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    frame[2 + len] = sum;
    return uart_write(HAL_EXT_PORT, frame, len + 3) == len + 3 ? 1 : 0;
}

int hal_extuart_read(uint8_t *dst, int len, int *count) {
    *count = 0;
    if (!hal_present(HAL_SLOT_EXT_UART)) return 0;
    int n = uart_read(HAL_EXT_PORT, dst, len);
    if (n <= 0) return 0;
    *count = n;
    return 1;
}
