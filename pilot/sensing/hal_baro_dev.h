// The polled barometer shared by the barometer drivers (slots 2 and 3): a
// node read every 40 ms, with the ground reference taken from the first
// sample after one second of running.
#pragma once

#include <cstddef>
#include <cstdint>

struct hal_baro_dev {
    const char *node;
    const char *name;  // in the "use" line
    const char *what;  // in the failure line
    int (*decode)(const uint8_t *, size_t, float *, float *);
    int fd;
    float rate_acc;
    float run_time;
    float p0;
    int p0_set;
};

int hal_baro_dev_open(hal_baro_dev *b);
int hal_baro_dev_read(hal_baro_dev *b, float dt, float *pressure, float *alt, float *temp,
                      int *valid);
