/*
 * Draws a synthetic 4:2:0 picture whose top band carries the low 16 bits of a counter as bright
 * and dark cells, and recovers that number from a luma plane. Writer and reader compute the band
 * from the picture height with the same helper, so the two must agree on height. Below the band,
 * luma and chroma shift with the counter, which makes successive frames differ.
 */
#include <cstring>

#include "platform/vcam.h"

namespace {

constexpr int kCells = 16;
constexpr uint8_t kWhite = 235;
constexpr uint8_t kBlack = 16;

int band_height(int height) {
    return height / 8 > 2 ? height / 8 : 2;
}

}  // namespace

extern "C" {

void vcam_draw_frame(uint8_t *y, uint8_t *u, uint8_t *v, int width, int height, uint32_t counter) {
    int band = band_height(height);
    for (int r = 0; r < band; r++) {
        uint8_t *row = y + (size_t)r * width;
        for (int c = 0; c < kCells; c++) {
            int x0 = c * width / kCells, x1 = (c + 1) * width / kCells;
            // Highest bit first: cell 0 shows bit 15 and cell 15 shows bit 0.
            bool bit = (counter >> (kCells - 1 - c)) & 1u;
            memset(row + x0, bit ? kWhite : kBlack, (size_t)(x1 - x0));
        }
    }
    // Below the band: a diagonal ramp sliding right and a bright bar.
    int shift = (int)(counter * 6u % 4096u);
    // Wraps at the right edge; the part of the bar that would cross it is clipped below.
    int bar = (int)(counter * 8u % (uint32_t)width);
    int bar_w = width / 20 > 1 ? width / 20 : 1;
    for (int r = band; r < height; r++) {
        uint8_t *row = y + (size_t)r * width;
        for (int x = 0; x < width; x++)
            row[x] = (uint8_t)(40 + (((x + r / 2 + 4096 - shift) >> 2) & 127));
        int end = bar + bar_w < width ? bar + bar_w : width;
        memset(row + bar, 220, (size_t)(end - bar));
    }
    int cw = width / 2, ch = height / 2, cband = band / 2;
    for (int r = 0; r < ch; r++) {
        uint8_t *ur = u + (size_t)r * cw;
        uint8_t *vr = v + (size_t)r * cw;
        if (r < cband) {
            memset(ur, 128, (size_t)cw);
            memset(vr, 128, (size_t)cw);
            continue;
        }
        uint8_t vv = (uint8_t)(96 + ((r + (int)counter * 2) & 63));
        for (int x = 0; x < cw; x++) ur[x] = (uint8_t)(96 + ((x + (int)counter) & 63));
        memset(vr, vv, (size_t)cw);
    }
}

int vcam_read_counter(const uint8_t *y, int width, int height, int stride) {
    // The minimum size keeps the 5x5 sample inside its cell: height 48 gives a band of 6, centre
    // row 3, rows 1 to 5.
    if (y == nullptr || width < kCells * 8 || height < 48) return -1;
    int band = band_height(height);
    int value = 0;
    for (int c = 0; c < kCells; c++) {
        int cx = (2 * c + 1) * width / (2 * kCells);
        int cy = band / 2;
        int sum = 0, n = 0;
        for (int dy = -2; dy <= 2; dy++)
            for (int dx = -2; dx <= 2; dx++) {
                sum += y[(size_t)(cy + dy) * stride + cx + dx];
                n++;
            }
        int mean = sum / n;
        // A mean from 80 to 170 is neither colour, so the whole read fails instead of guessing a
        // bit.
        if (mean > 170) {
            value = value << 1 | 1;
        } else if (mean < 80) {
            value <<= 1;
        } else {
            return -1;
        }
    }
    return value;
}

}  // extern "C"
