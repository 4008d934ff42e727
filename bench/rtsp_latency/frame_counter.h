// The frame number that the stand-in camera draws into its pictures: 16
// cells across the top eighth, white = 1, most significant bit left. Read
// from the middle of each cell (5 x 5 mean), -1 when a cell is unclear.
#pragma once

#include <stdint.h>

static inline int bench_read_counter(const uint8_t *y, int width, int height, int stride) {
    if (!y || width < 128 || height < 48) return -1;
    int band = height / 8 > 2 ? height / 8 : 2;
    int value = 0;
    for (int c = 0; c < 16; c++) {
        int cx = (2 * c + 1) * width / 32;
        int cy = band / 2;
        int sum = 0;
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) sum += y[(cy + dy) * stride + cx + dx];
        int mean = sum / 25;
        if (mean > 170)
            value = value << 1 | 1;
        else if (mean < 80)
            value <<= 1;
        else
            return -1;
    }
    return value;
}
