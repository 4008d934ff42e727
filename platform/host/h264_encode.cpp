// H.264 engine stand-in on libx264 (see h264_encode.h).
#include "platform/h264_encode.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "platform/phys_mem.h"
#include "scale.h"

// State of one stream. A submitted picture is encoded into the ring and queued in `ready`; getting
// it moves its record to `held`, and putting it back releases the bytes. The frame records point
// straight into `ring`, so the ring must not be resized while a caller still uses one.
struct h264_encoder {
    x264_t *x264 = nullptr;
    x264_param_t param{};
    h264_encode_config_t cfg{};
    int32_t key_interval = 30;
    int32_t iqp_offset = 0;
    bool force_idr = false;
    // Counts pictures since the last key frame, that one included, not since the start of the
    // stream.
    int64_t frames_in = 0;
    // Not reset by a new configuration, so a frame got under the old one does not match the ids of
    // the new queue.
    uint32_t next_id = 0;
    // Counted in frames, since the x264 timebase is set to one frame period.
    int64_t pts_next = 0;
    std::vector<uint8_t> header;
    platform::Yuv420 scaled;
    platform::Scaler scaler;

    // Bitstream ring: frames are appended at `write` and given back in
    // order, which moves `read`; `used` bytes lie between them.
    std::vector<uint8_t> ring;
    size_t write = 0;
    size_t read = 0;
    size_t used = 0;
    std::deque<h264_out_frame_t> ready;  // encoded, not yet got
    std::deque<h264_out_frame_t> held;   // got, not yet put back
};

namespace {

void close_x264(h264_encoder_t *enc) {
    if (enc->x264 != nullptr) {
        x264_encoder_close(enc->x264);
        enc->x264 = nullptr;
    }
}

// The destination size must be even because its chroma planes are exactly half as wide and half as
// high. The upper limits also keep the plane size products small.
bool valid_config(const h264_encode_config_t *c) {
    return c->src_width >= 16 && c->src_height >= 16 && c->dst_width >= 16 && c->dst_height >= 16 &&
           c->src_width <= 4096 && c->src_height <= 4096 && c->dst_width <= 4096 &&
           c->dst_height <= 4096 && (c->dst_width % 2) == 0 && (c->dst_height % 2) == 0 &&
           c->stride >= c->src_width && c->pix_fmt == H264_PIX_FMT_YUV420P && c->bitrate > 0 &&
           c->frame_rate > 0 && c->frame_rate <= 240 && c->vbv_size >= 4096;
}

// Copies one encoded frame into the ring; false when it does not fit.
bool ring_put(h264_encoder_t *enc, const uint8_t *data, size_t len, bool key, int64_t pts) {
    size_t cap = enc->ring.size();
    // `used` covers frames waiting and frames got but not yet put back, so neither is overwritten.
    // It also tells a full ring from an empty one, as write equals read in both cases.
    if (len == 0 || len > cap - enc->used) return false;
    h264_out_frame_t f{};
    f.id = enc->next_id++;
    f.pts = pts;
    f.key_frame = key ? 1 : 0;
    // With a ring of 4096 bytes, write at 4000 and a frame of 300, the first piece is 96 bytes,
    // the other 204 go to the start, and write ends at 204.
    size_t first = cap - enc->write < len ? cap - enc->write : len;
    memcpy(enc->ring.data() + enc->write, data, first);
    f.data0 = enc->ring.data() + enc->write;
    f.size0 = (uint32_t)first;
    if (first < len) {
        memcpy(enc->ring.data(), data + first, len - first);
        f.data1 = enc->ring.data();
        f.size1 = (uint32_t)(len - first);
    }
    enc->write = (enc->write + len) % cap;
    enc->used += len;
    enc->ready.push_back(f);
    return true;
}

int encode_planes(h264_encoder_t *enc, const uint8_t *y, const uint8_t *u, const uint8_t *v,
                  int cstride) {
    const h264_encode_config_t &c = enc->cfg;
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    if (c.src_width == c.dst_width && c.src_height == c.dst_height) {
        // Equal sizes need no copy. The casts are there because x264 declares its plane pointers
        // non-const.
        pic.img.plane[0] = const_cast<uint8_t *>(y);
        pic.img.plane[1] = const_cast<uint8_t *>(u);
        pic.img.plane[2] = const_cast<uint8_t *>(v);
        pic.img.i_stride[0] = c.stride;
        pic.img.i_stride[1] = cstride;
        pic.img.i_stride[2] = cstride;
    } else {
        platform::scale_yuv420(y, u, v, c.src_width, c.src_height, c.stride, enc->scaled,
                               enc->scaler);
        pic.img.plane[0] = enc->scaled.y.data();
        pic.img.plane[1] = enc->scaled.u.data();
        pic.img.plane[2] = enc->scaled.v.data();
        pic.img.i_stride[0] = c.dst_width;
        pic.img.i_stride[1] = c.dst_width / 2;
        pic.img.i_stride[2] = c.dst_width / 2;
    }
    // The counter starts at 0, so the first picture is a key frame. With an interval of 30 it is
    // set back to 0 there and reaches 30 after 29 more pictures, which makes the next one a key
    // frame again.
    bool key = enc->force_idr || enc->key_interval <= 1 || enc->frames_in % enc->key_interval == 0;
    if (key) {
        pic.i_type = X264_TYPE_IDR;
        enc->force_idr = false;
        enc->frames_in = 0;  // the fixed interval counts from this key frame
    }
    // Advances for every submission, so a frame that is later dropped leaves a gap in the
    // timestamps instead of shifting those after it.
    pic.i_pts = enc->pts_next++;
    enc->frames_in++;
    x264_nal_t *nals = nullptr;
    int nnal = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(enc->x264, &nals, &nnal, &pic, &out);
    if (size < 0) {
        printf("%s:x264 encode error\n", "h264_encode_input_a_frame");
        return -1;
    }
    if (size == 0) return 0;  // nothing out yet (no delay is configured, so rare)
    // Frame count to microseconds: count 45 at 30 frames/s gives 1500000.
    int64_t pts_us = (int64_t)out.i_pts * 1000000 / c.frame_rate;
    // x264 lays the payloads of all NAL units of one call end to end, so the first pointer and the
    // total size cover the whole frame.
    if (!ring_put(enc, nals[0].p_payload, (size_t)size, out.b_keyframe != 0, pts_us)) {
        printf("%s:bitstream buffer full, frame of %d bytes dropped\n", "h264_encode_input_a_frame",
               size);
        enc->force_idr = true;  // the next frame must not refer to the lost one
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

// Returns null when memory runs out. The handle takes no pictures until h264_encode_config
// succeeds.
h264_encoder_t *h264_encode_create(void) {
    return new (std::nothrow) h264_encoder();
}

int h264_encode_destroy(h264_encoder_t *enc) {
    if (enc == nullptr) return -1;
    // The handle has no destructor that closes x264, so this must come before the delete. Ring and
    // header pointers given out earlier end with the handle.
    close_x264(enc);
    delete enc;
    return 0;
}

int h264_encode_config(h264_encoder_t *enc, const h264_encode_config_t *cfg) {
    if (enc == nullptr || cfg == nullptr) return -1;
    if (!valid_config(cfg)) {
        printf("%s:invalid configuration %dx%d -> %dx%d\n", "h264_encode_config", cfg->src_width,
               cfg->src_height, cfg->dst_width, cfg->dst_height);
        return -1;
    }
    // Done only after validation, so a rejected configuration leaves the running stream as it was.
    // A failure from here on leaves no encoder open, and submissions then return -1.
    close_x264(enc);
    enc->cfg = *cfg;
    // Without an interval, one key frame per second. This replaces any value set earlier through
    // h264_encode_set_max_frame_interval.
    enc->key_interval = cfg->key_interval > 0 ? cfg->key_interval : cfg->frame_rate;
    x264_param_t &p = enc->param;
    // Fills the whole parameter struct, so it must come before the single settings below.
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return -1;
    p.i_log_level = X264_LOG_ERROR;
    p.i_threads = 1;
    p.b_sliced_threads = 0;
    p.i_width = cfg->dst_width;
    p.i_height = cfg->dst_height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = (uint32_t)cfg->frame_rate;
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = (uint32_t)cfg->frame_rate;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames are placed by us
    p.i_keyint_min = 1;
    // Together with the unlimited key interval this stops x264 from choosing key frames itself;
    // encode_planes requests them.
    p.i_scenecut_threshold = 0;
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 takes kbit/s: 2000000 becomes 2000, and anything under 1000 bit/s is raised to 1.
    p.rc.i_bitrate = cfg->bitrate / 1000 > 0 ? cfg->bitrate / 1000 : 1;
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    // In kbit, so the rate control buffer holds one second of stream. It is separate from
    // cfg->vbv_size, which only sets the ring size.
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
    if (cfg->qp_min > 0 && cfg->qp_min < 51) p.rc.i_qp_min = cfg->qp_min;
    if (enc->iqp_offset != 0) p.rc.f_ip_factor = (float)std::pow(2.0, enc->iqp_offset / 6.0);
    if (x264_param_apply_profile(&p, "baseline") != 0) return -1;
    enc->x264 = x264_encoder_open(&p);
    if (enc->x264 == nullptr) {
        printf("%s:x264_encoder_open error\n", "h264_encode_config");
        return -1;
    }
    x264_nal_t *nals = nullptr;
    int nnal = 0;
    if (x264_encoder_headers(enc->x264, &nals, &nnal) < 0) {
        close_x264(enc);
        return -1;
    }
    // Copied because the NAL memory belongs to x264. Other units that come with the headers are
    // left out.
    enc->header.clear();
    for (int i = 0; i < nnal; i++) {
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
            enc->header.insert(enc->header.end(), nals[i].p_payload,
                               nals[i].p_payload + nals[i].i_payload);
    }
    // Same test as in encode_planes, which uses these planes only when the sizes differ.
    if (cfg->src_width != cfg->dst_width || cfg->src_height != cfg->dst_height)
        enc->scaled.resize(cfg->dst_width, cfg->dst_height);
    // Frames got before this call point into the old ring contents and must not be used any more;
    // both queues are emptied to match.
    enc->ring.assign((size_t)cfg->vbv_size, 0);
    enc->write = enc->read = enc->used = 0;
    enc->ready.clear();
    enc->held.clear();
    enc->frames_in = 0;
    enc->pts_next = 0;
    enc->force_idr = false;
    return 0;
}

int h264_encode_get_sps_pps(h264_encoder_t *enc, uint8_t **data, int32_t *len) {
    // Fails until a configuration has succeeded. The returned pointer refers to the handle's own
    // copy, which the next configuration rewrites.
    if (enc == nullptr || data == nullptr || len == nullptr || enc->header.empty()) return -1;
    *data = enc->header.data();
    *len = (int32_t)enc->header.size();
    return 0;
}

int h264_encode_get_vbv_info(h264_encoder_t *enc, h264_vbv_info_t *info) {
    if (enc == nullptr || info == nullptr) return -1;
    info->vbv_size = (uint32_t)enc->ring.size();
    // Includes frames got but not yet put back, so it can be non-zero while `frames` is 0.
    info->used = (uint32_t)enc->used;
    info->frames = (uint32_t)enc->ready.size();
    return 0;
}

int h264_encode_input_a_frame_by_phy_yc(h264_encoder_t *enc, uint32_t phy_y, uint32_t phy_c) {
    if (enc == nullptr || enc->x264 == nullptr) return -1;
    const h264_encode_config_t &c = enc->cfg;
    int cstride = c.stride / 2;
    // For 1920x1080 with stride 1920, luma takes 2073600 bytes and each chroma plane 960 * 540 =
    // 518400, so V starts 518400 bytes after U.
    size_t ysize = (size_t)c.stride * c.src_height;
    size_t csize = (size_t)cstride * ((c.src_height + 1) / 2);
    const uint8_t *y = static_cast<const uint8_t *>(phys_mem_to_virt(phy_y, ysize));
    // One lookup spans both chroma planes, as V directly follows U.
    const uint8_t *u = static_cast<const uint8_t *>(phys_mem_to_virt(phy_c, 2 * csize));
    if (y == nullptr || u == nullptr) {
        printf("%s:physical address 0x%08x/0x%08x outside the frame memory\n",
               "h264_encode_input_a_frame", phy_y, phy_c);
        return -1;
    }
    return encode_planes(enc, y, u, u + csize, cstride);
}

int h264_encode_input_a_frame_by_phy(h264_encoder_t *enc, uint32_t phy_y) {
    if (enc == nullptr || enc->x264 == nullptr) return -1;
    // Summed in 64 bits so that passing the 32-bit range is noticed: 0xFFF00000 plus 2073600 is
    // 0x1000FA400 and is refused instead of wrapping to a low address.
    uint64_t phy_c = (uint64_t)phy_y + (uint64_t)enc->cfg.stride * enc->cfg.src_height;
    if (phy_c > 0xffffffffu) return -1;
    return h264_encode_input_a_frame_by_phy_yc(enc, phy_y, (uint32_t)phy_c);
}

int h264_encode_get_one_bitstream_frame(h264_encoder_t *enc, h264_out_frame_t *frame) {
    if (enc == nullptr || frame == nullptr || enc->ready.empty()) return -1;
    *frame = enc->ready.front();
    enc->ready.pop_front();
    // Only the record moves; the bytes stay in the ring until
    // h264_encode_free_one_bitstream_frame.
    enc->held.push_back(*frame);
    return 0;
}

int h264_encode_free_one_bitstream_frame(h264_encoder_t *enc, h264_out_frame_t *frame) {
    // Only the oldest frame got can go back, because `read` moves forward in one piece. Any other
    // id returns -1 and changes nothing.
    if (enc == nullptr || frame == nullptr || enc->held.empty() ||
        enc->held.front().id != frame->id)
        return -1;
    const h264_out_frame_t &f = enc->held.front();
    // Taken from the handle's own record, not the caller's copy, and before pop_front, which ends
    // the reference `f`.
    size_t len = (size_t)f.size0 + f.size1;
    enc->read = (enc->read + len) % enc->ring.size();
    enc->used -= len;
    enc->held.pop_front();
    return 0;
}

int h264_encode_set_bitrate(h264_encoder_t *enc, int32_t bitrate) {
    if (enc == nullptr || bitrate <= 0) return -1;
    enc->cfg.bitrate = bitrate;
    if (enc->x264 == nullptr) return 0;
    // Same kbit/s conversion and one-second buffer as in h264_encode_config, applied to the open
    // encoder without restarting the stream.
    enc->param.rc.i_bitrate = bitrate / 1000 > 0 ? bitrate / 1000 : 1;
    enc->param.rc.i_vbv_max_bitrate = enc->param.rc.i_bitrate;
    enc->param.rc.i_vbv_buffer_size = enc->param.rc.i_bitrate;
    return x264_encoder_reconfig(enc->x264, &enc->param) < 0 ? -1 : 0;
}

int h264_encode_set_frame_rate(h264_encoder_t *enc, int32_t fps) {
    if (enc == nullptr || fps <= 0 || fps > 240) return -1;
    enc->cfg.frame_rate = fps;
    if (enc->x264 == nullptr) return 0;
    enc->param.i_fps_num = (uint32_t)fps;
    return x264_encoder_reconfig(enc->x264, &enc->param) < 0 ? -1 : 0;
}

int h264_encode_set_max_frame_interval(h264_encoder_t *enc, int32_t frames) {
    if (enc == nullptr || frames <= 0) return -1;
    // Read at the next submission, so x264 needs no reconfiguration.
    enc->key_interval = frames;
    return 0;
}

int h264_encode_set_IQpOffset(h264_encoder_t *enc, int32_t offset) {
    if (enc == nullptr || offset < -12 || offset > 12) return -1;
    enc->iqp_offset = offset;
    return 0;  // applies from the next configuration
}

int h264_encode_set_encode_Iframe(h264_encoder_t *enc, int32_t force) {
    if (enc == nullptr) return -1;
    // Zero does not cancel a pending request; encode_planes clears it when it places the key
    // frame.
    if (force != 0) enc->force_idr = true;
    return 0;
}

}  // extern "C"
