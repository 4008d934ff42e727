/*
 * Resizes planes through a chain of private helpers: a straight copy for equal sizes, otherwise
 * averaging steps until neither side is more than twice its target, then one interpolation pass.
 * The picture wrapper runs that chain once per plane, passing one scratch buffer to all three
 * calls, so scratch holds nothing of use between calls. Sources and destinations have their own
 * strides; the halved pictures are packed, with stride equal to width.
 */
#include "scale.h"

#include <cstring>

namespace platform {

namespace {

void copy_plane(const uint8_t *src, int sstride, uint8_t *dst, int dstride, int w, int h) {
    for (int r = 0; r < h; r++)
        memcpy(dst + (size_t)r * dstride, src + (size_t)r * sstride, (size_t)w);
}

// Averages 2 x 2 blocks: (w, h) -> (w / 2, h / 2), both at least 1.
void halve(const uint8_t *src, int w, int h, int stride, uint8_t *dst, int &ow, int &oh) {
    // A side of 1 stays 1, and the clamps below then read its single pixel twice. An odd side
    // above 1 loses its last pixel: width 5 becomes 2, built from columns 0 to 3.
    ow = w / 2 > 0 ? w / 2 : 1;
    oh = h / 2 > 0 ? h / 2 : 1;
    for (int r = 0; r < oh; r++) {
        const uint8_t *a = src + (size_t)(2 * r < h ? 2 * r : h - 1) * stride;
        const uint8_t *b = src + (size_t)(2 * r + 1 < h ? 2 * r + 1 : h - 1) * stride;
        uint8_t *d = dst + (size_t)r * ow;
        for (int c = 0; c < ow; c++) {
            int x0 = 2 * c < w ? 2 * c : w - 1;
            int x1 = 2 * c + 1 < w ? 2 * c + 1 : w - 1;
            d[c] = (uint8_t)((a[x0] + a[x1] + b[x0] + b[x1] + 2) >> 2);
        }
    }
}

void bilinear(const uint8_t *src, int sw, int sh, int sstride, uint8_t *dst, int dw, int dh,
              int dstride) {
    // 16.16 fixed point, pixel centres aligned.
    std::vector<int> xi((size_t)dw), xf((size_t)dw);
    for (int c = 0; c < dw; c++) {
        // Maps the centre of output column c into source columns. For sw 4 and dw 2, column 0
        // lands at 0.5 and column 1 at 2.5, each an even mix of two neighbours.
        int64_t pos = (((int64_t)(2 * c + 1) * sw << 16) / (2 * dw)) - (1 << 15);
        if (pos < 0) pos = 0;
        int i = (int)(pos >> 16);
        if (i >= sw - 1) {
            xi[(size_t)c] = sw - 1;
            xf[(size_t)c] = 0;
        } else {
            xi[(size_t)c] = i;
            xf[(size_t)c] = (int)((pos >> 8) & 0xff);
        }
    }
    for (int r = 0; r < dh; r++) {
        int64_t pos = (((int64_t)(2 * r + 1) * sh << 16) / (2 * dh)) - (1 << 15);
        if (pos < 0) pos = 0;
        int i = (int)(pos >> 16);
        int f = (int)((pos >> 8) & 0xff);
        if (i >= sh - 1) {
            i = sh - 1;
            f = 0;
        }
        const uint8_t *a = src + (size_t)i * sstride;
        const uint8_t *b = src + (size_t)(i + 1 < sh ? i + 1 : i) * sstride;
        uint8_t *d = dst + (size_t)r * dstride;
        for (int c = 0; c < dw; c++) {
            int x = xi[(size_t)c];
            int x1 = x + 1 < sw ? x + 1 : x;
            int g = xf[(size_t)c];
            int top = a[x] * (256 - g) + a[x1] * g;
            int bot = b[x] * (256 - g) + b[x1] * g;
            // Both weight pairs add up to 256, so the sum is scaled by 65536; adding 1 << 15
            // rounds it. The largest sum still fits an int.
            d[c] = (uint8_t)((top * (256 - f) + bot * f + (1 << 15)) >> 16);
        }
    }
}

}  // namespace

void scale_plane(const uint8_t *src, int sw, int sh, int sstride, uint8_t *dst, int dw, int dh,
                 int dstride, std::vector<uint8_t> &scratch) {
    if (sw == dw && sh == dh) {
        copy_plane(src, sstride, dst, dstride, dw, dh);
        return;
    }
    const uint8_t *cur = src;
    int w = sw, h = sh, stride = sstride;
    // Halving steps write into two alternating halves of the scratch buffer.
    size_t half = (size_t)(sw / 2 + 1) * (sh / 2 + 1);
    // Sized once, before the loop takes pointers into it; later pictures are smaller than the
    // first.
    if (w > 2 * dw || h > 2 * dh) scratch.resize(2 * half);
    int which = 0;
    // Both axes halve together: 1920 x 1080 to 320 x 180 goes through 960 x 540 and stops at 480 x
    // 270. dw and dh must be at least 1, because a side stops shrinking at 1.
    while (w > 2 * dw || h > 2 * dh) {
        uint8_t *out = scratch.data() + (which ? half : 0);
        int ow, oh;
        halve(cur, w, h, stride, out, ow, oh);
        cur = out;
        w = ow;
        h = oh;
        stride = ow;
        which ^= 1;
    }
    if (w == dw && h == dh) {
        copy_plane(cur, stride, dst, dstride, dw, dh);
    } else {
        bilinear(cur, w, h, stride, dst, dw, dh, dstride);
    }
}

// Call out.resize first: the planes are written through raw pointers. Chroma sizes round up, so 5
// x 5 luma has 3 x 3 chroma.
void scale_yuv420(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh, int stride,
                  Yuv420 &out, std::vector<uint8_t> &scratch) {
    int cw = (out.width + 1) / 2, ch = (out.height + 1) / 2;
    scale_plane(y, sw, sh, stride, out.y.data(), out.width, out.height, out.width, scratch);
    scale_plane(u, (sw + 1) / 2, (sh + 1) / 2, stride / 2, out.u.data(), cw, ch, cw, scratch);
    scale_plane(v, (sw + 1) / 2, (sh + 1) / 2, stride / 2, out.v.data(), cw, ch, cw, scratch);
}

}  // namespace platform
