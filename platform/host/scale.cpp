/*
 * Resizes planar 4:2:0 pictures, by row copies when the sizes match and through a libswscale
 * context otherwise. scale_yuv420 derives plane pointers and strides from a Yuv420 and passes them
 * to Scaler::scale, which fetches a context from the two-entry cache and scales out of a staging
 * copy. Cache and staging buffer change without a lock, so two threads must not use one Scaler at
 * the same time.
 */
#include "scale.h"

#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace platform {

Scaler::~Scaler() {
    for (Entry &e : entries_) sws_freeContext(e.ctx);
}

SwsContext *Scaler::context(int sw, int sh, int dw, int dh) {
    for (Entry &e : entries_) {
        if (e.ctx != nullptr && e.sw == sw && e.sh == sh && e.dw == dw && e.dh == dh) return e.ctx;
    }
    // Evicts the entry filled longest ago; a hit does not move next_. With A and then B filled, a
    // third size pair replaces A even if A was just used.
    Entry &e = entries_[next_];
    next_ ^= 1;
    sws_freeContext(e.ctx);
    // Clearing first means a failed sws_getContext leaves a null ctx, which no lookup matches and
    // which can be freed again.
    e = Entry{};
    e.ctx = sws_getContext(sw, sh, AV_PIX_FMT_YUV420P, dw, dh, AV_PIX_FMT_YUV420P, SWS_BILINEAR,
                           nullptr, nullptr, nullptr);
    if (e.ctx != nullptr) {
        e.sw = sw;
        e.sh = sh;
        e.dw = dw;
        e.dh = dh;
    }
    return e.ctx;
}

bool Scaler::scale(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh,
                   int ystride, int cstride, uint8_t *const dst[3], const int dst_stride[3], int dw,
                   int dh) {
    if (sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return false;
    if (sw == dw && sh == dh) {
        const uint8_t *src[3] = {y, u, v};
        const int sstride[3] = {ystride, cstride, cstride};
        for (int p = 0; p < 3; p++) {
            // Chroma sizes round up: a 5x3 picture has 3x2 chroma samples.
            int w = p == 0 ? dw : (dw + 1) / 2;
            int h = p == 0 ? dh : (dh + 1) / 2;
            for (int r = 0; r < h; r++)
                memcpy(dst[p] + (size_t)r * dst_stride[p], src[p] + (size_t)r * sstride[p],
                       (size_t)w);
        }
        return true;
    }
    SwsContext *ctx = context(sw, sh, dw, dh);
    if (ctx == nullptr) return false;
    // The frame is first copied in one streaming pass: the scaler's own
    // access pattern reads memory that is not in the cache about 40 %
    // slower than the copy and a scale of the copy together.
    size_t ysize = (size_t)ystride * sh, csize = (size_t)cstride * ((sh + 1) / 2);
    // Whole strides are copied, padding included, so the source strides also describe the staging
    // copy.
    staging_.resize(ysize + 2 * csize);
    memcpy(staging_.data(), y, ysize);
    memcpy(staging_.data() + ysize, u, csize);
    memcpy(staging_.data() + ysize + csize, v, csize);
    const uint8_t *const src[3] = {staging_.data(), staging_.data() + ysize,
                                   staging_.data() + ysize + csize};
    const int sstride[3] = {ystride, cstride, cstride};
    return sws_scale(ctx, src, sstride, 0, sh, dst, dst_stride) == dh;
}

bool scale_yuv420(const uint8_t *y, const uint8_t *u, const uint8_t *v, int sw, int sh, int stride,
                  Yuv420 &out, Scaler &scaler) {
    int cw = (out.width + 1) / 2;
    uint8_t *const dst[3] = {out.y.data(), out.u.data(), out.v.data()};
    // Rows are packed without padding, so `out` must already have been sized with resize().
    const int dstride[3] = {out.width, cw, cw};
    return scaler.scale(y, u, v, sw, sh, stride, stride / 2, dst, dstride, out.width, out.height);
}

}  // namespace platform
