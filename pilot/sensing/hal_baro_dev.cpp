/*
 * Opens and polls one barometer, keeping all its state in the caller's hal_baro_dev. Opening again
 * restarts the run time and drops the ground reference, so altitude is invalid until a new one is
 * taken.
 */
#include "sensing/hal_baro_dev.h"

#include "sensing/hal_dev.h"

int hal_baro_dev_open(hal_baro_dev *b) {
    b->rate_acc = 0.0f;
    b->run_time = 0.0f;
    b->p0_set = 0;
    return hal_reopen_sensor(&b->fd, b->node, b->name, b->what);
}

int hal_baro_dev_read(hal_baro_dev *b, float dt, float *pressure, float *alt, float *temp,
                      int *valid) {
    // Counted before the rate check, so skipped calls add their time too.
    b->run_time += dt;
    if (!hal_rate_due(&b->rate_acc, dt, 0.04f)) return 0;
    uint8_t rec[BARO_RECORD_SIZE];
    if (!hal_read_record(b->fd, rec, sizeof rec)) return 0;
    float p = 0.0f, t = 0.0f;
    if (!b->decode(rec, sizeof rec, &p, &t)) return 0;
    if (!b->p0_set && b->run_time > 1.0f) {
        b->p0 = p;
        b->p0_set = 1;
    }
    *pressure = p;
    *temp = t;
    if (!b->p0_set) {
        *alt = 0.0f;
        *valid = 0;
        return 1;
    }
    *alt = baro_altitude(p, b->p0);
    *valid = 1;
    return 1;
}
