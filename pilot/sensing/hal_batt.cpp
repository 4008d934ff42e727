// Slot 6: the battery status node /dev/lradc_battery, read every 200 ms.
#include <cstring>

#include "core/console.h"
#include "sensing/hal_dev.h"

namespace {

const char *const BATT_NODE = "/dev/lradc_battery";
int batt_fd = -1;
float batt_acc;

int batt_linux_open() {
    return hal_reopen_sensor(&batt_fd, BATT_NODE, "batt linux", "batt linux");
}

int batt_linux_status(float dt, int *status) {
    // The wait starts over even when the read below fails, so a retry comes a full period later.
    if (!hal_rate_due(&batt_acc, dt, 0.2f)) return 0;
    uint8_t rec[8];
    if (!hal_read_record(batt_fd, rec, sizeof rec)) return 0;
    int32_t word;
    // Only the first four of the eight bytes are used, in the machine's byte order; memcpy avoids
    // an unaligned access.
    std::memcpy(&word, rec, sizeof word);
    *status = word;
    if (console_debug_enabled(MOD_HAL)) console_debugf(MOD_HAL, "bat status :%d \r\n", *status);
    return 1;
}

const hal_batt_ops BATT = {.status_read = batt_linux_status};

}  // namespace

const hal_driver_t HAL_DRV_BATT = {.open = batt_linux_open, .batt = &BATT};
