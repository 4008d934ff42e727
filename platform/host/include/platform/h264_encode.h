// H.264 encoder engine (host stand-in on libx264).
//
// One handle per stream. Frames are planar YUV 4:2:0 in physical memory
// (phys_mem.h), scaled from the source to the destination size by the
// engine. The stream is Annex-B, baseline-style: no B-frames and a key
// frame at a fixed interval; the SPS/PPS header is only given by
// h264_encode_get_sps_pps, not repeated in the frames. Encoded frames sit in
// the handle's bitstream ring and may come in two pieces when they wrap.
// Functions return 0 on success and -1 on failure.
#pragma once

#include <cstdint>

extern "C" {

typedef struct h264_encoder h264_encoder_t;

// Input pixel format codes of h264_encode_config_t.pix_fmt.
#define H264_PIX_FMT_YUV420P 2  // planar Y, U, V (the camera's YU12)

// Configuration (fifteen 32-bit words).
typedef struct h264_encode_config {
    int32_t src_width;
    int32_t src_height;
    int32_t dst_width;
    int32_t dst_height;
    int32_t stride;        // luma line length of the input, in bytes
    int32_t pix_fmt;       // H264_PIX_FMT_YUV420P
    int32_t reserved[4];   // zero
    int32_t bitrate;       // bit/s
    int32_t frame_rate;    // frames/s
    int32_t vbv_size;      // bitstream ring size in bytes
    int32_t key_interval;  // frames from one key frame to the next
    int32_t qp_min;        // lowest quantiser the rate control may use
} h264_encode_config_t;

// One encoded frame: data0[0..size0) followed by data1[0..size1).
typedef struct h264_out_frame {
    uint32_t id;
    int64_t pts;         // microseconds, from the frame count
    uint32_t key_frame;  // 1 for an IDR picture
    uint32_t size0;
    uint32_t size1;
    uint8_t *data0;
    uint8_t *data1;
} h264_out_frame_t;

typedef struct h264_vbv_info {
    uint32_t vbv_size;  // ring size
    uint32_t used;      // bytes held by frames not yet put back
    uint32_t frames;    // frames waiting to be got
} h264_vbv_info_t;

h264_encoder_t *h264_encode_create(void);
int h264_encode_destroy(h264_encoder_t *enc);
int h264_encode_config(h264_encoder_t *enc, const h264_encode_config_t *cfg);
// Points *data at the handle's SPS and PPS NAL units (Annex-B).
int h264_encode_get_sps_pps(h264_encoder_t *enc, uint8_t **data, int32_t *len);
int h264_encode_get_vbv_info(h264_encoder_t *enc, h264_vbv_info_t *info);

// Submits and encodes one frame; the chroma planes follow the luma plane
// (U at y + stride * src_height, V a quarter of that further).
int h264_encode_input_a_frame_by_phy(h264_encoder_t *enc, uint32_t phy_y);
// Same with the U plane at phy_c (V follows U).
int h264_encode_input_a_frame_by_phy_yc(h264_encoder_t *enc, uint32_t phy_y, uint32_t phy_c);

// Oldest encoded frame not yet got; -1 when none is waiting.
int h264_encode_get_one_bitstream_frame(h264_encoder_t *enc, h264_out_frame_t *frame);
// Gives a got frame's bytes back to the ring (frames go back in order).
int h264_encode_free_one_bitstream_frame(h264_encoder_t *enc, h264_out_frame_t *frame);

int h264_encode_set_bitrate(h264_encoder_t *enc, int32_t bitrate);
int h264_encode_set_frame_rate(h264_encoder_t *enc, int32_t fps);
int h264_encode_set_max_frame_interval(h264_encoder_t *enc, int32_t frames);
int h264_encode_set_IQpOffset(h264_encoder_t *enc, int32_t offset);
// Non-zero: the next frame is encoded as a key frame.
int h264_encode_set_encode_Iframe(h264_encoder_t *enc, int32_t force);

}  // extern "C"
