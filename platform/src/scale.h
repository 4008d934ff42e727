// Plane scaling shared by the host encoder stand-ins (the hardware engines
// scale while they read the frame).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// Scales one 8-bit plane. Shrinking by more than two first halves the
// picture by averaging 2 x 2 blocks (repeatedly), then interpolates
// bilinearly; equal sizes copy. `scratch` keeps the halved pictures.
void scale_plane(const uint8_t *src, int sw, int sh, int sstride, uint8_t *dst, int dw, int dh,
                 int dstride, std::vector<uint8_t> &scratch);

// The three planes of a 4:2:0 picture held by an encoder.
struct Yuv420 {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> y, u, v;
    void resize(int w, int h) {
        width = w;
        height = h;
        y.resize((size_t)w * h);
        u.resize((size_t)((w + 1) / 2) * ((h + 1) / 2));
        v.resize(u.size());
    }
};

// Scales a planar 4:2:0 source (luma stride `stride`, chroma stride
// stride / 2) into `out`, sized out.width x out.height.
void scale_yuv420(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh, int stride,
                  Yuv420 &out, std::vector<uint8_t> &scratch);

}  // namespace platform
