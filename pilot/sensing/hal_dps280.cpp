// Slot 2: the dps280 barometer on /dev/dps280.
#include "sensing/hal_baro_dev.h"
#include "sensing/hal_dev.h"

namespace {

// The descriptor starts at -1 so the first open has nothing to close; 0 would count as open and
// close standard input.
hal_baro_dev dev = {"/dev/dps280", "dps280 baro", "dps280", dps280_decode, -1, 0, 0, 0, 0};

int dps280_open() {
    return hal_baro_dev_open(&dev);
}

int dps280_read(float dt, float *p, float *a, float *t, int *v) {
    return hal_baro_dev_read(&dev, dt, p, a, t, v);
}

const hal_baro_ops DPS280_BARO = {.read = dps280_read};

}  // namespace

const hal_driver_t HAL_DRV_DPS280 = {.open = dps280_open, .baro = &DPS280_BARO};
