// Picture scaling shared by the host engine stand-ins (the hardware engines
// scale while they read the frame): planar 4:2:0 through libswscale,
// bilinear. A Scaler keeps the prepared scaling contexts of the last two
// size pairs it was asked for, so an engine that alternates between a
// picture and its thumbnail does not rebuild them per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwsContext;

namespace platform {

// The three planes of a 4:2:0 picture held by an engine.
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

class Scaler {
  public:
    Scaler() = default;
    Scaler(const Scaler &) = delete;
    Scaler &operator=(const Scaler &) = delete;
    ~Scaler();

    // Scales a planar 4:2:0 source (luma stride `ystride`, chroma stride
    // `cstride`) into the three destination planes. False when the sizes
    // cannot be scaled.
    bool scale(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh, int ystride,
               int cstride, uint8_t *const dst[3], const int dst_stride[3], int dw, int dh);

  private:
    struct Entry {
        SwsContext *ctx = nullptr;
        int sw = 0, sh = 0, dw = 0, dh = 0;
    };
    SwsContext *context(int sw, int sh, int dw, int dh);
    Entry entries_[2];
    int next_ = 0;
    std::vector<uint8_t> staging_;  // the source frame, copied before scaling
};

// Scales a source with luma stride `stride` (chroma stride stride / 2) into
// `out`, sized out.width x out.height; equal sizes copy.
bool scale_yuv420(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh, int stride,
                  Yuv420 &out, Scaler &scaler);

}  // namespace platform
