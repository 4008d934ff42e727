// Slot 3: the spl06 barometer on /dev/spl06.
#include "sensing/hal_baro_dev.h"
#include "sensing/hal_dev.h"

namespace {

// Names the node, the texts and the decoder for the common barometer code. Open and read pass this
// same object, so they share its state.
hal_baro_dev dev = {"/dev/spl06", "spl06 baro", "spl06", spl06_decode, -1, 0, 0, 0, 0};

int spl06_open() {
    return hal_baro_dev_open(&dev);
}

int spl06_read(float dt, float *p, float *a, float *t, int *v) {
    return hal_baro_dev_read(&dev, dt, p, a, t, v);
}

const hal_baro_ops SPL06_BARO = {.read = spl06_read};

}  // namespace

const hal_driver_t HAL_DRV_SPL06 = {.open = spl06_open, .baro = &SPL06_BARO};
