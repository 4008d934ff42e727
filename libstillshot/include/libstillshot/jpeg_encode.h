// libstillshot: one-frame JPEG encoding on the platform's video encoder,
// for photos (with EXIF data and an embedded thumbnail) and recording
// thumbnails. Frames are given by the physical addresses of their luma and
// chroma planes. Every function returns 0 on success and -1 on a bad
// argument or a failed encoder call, after printing one line.
//
//     jpeg_encode_t *h = jpeg_encode_create();
//     jpeg_encode_config(h, &cfg);
//     jpeg_encode_input_a_frame_by_phy_yc(h, phy_y, phy_c);
//     jpeg_encode_get_thumbnail_data(h, &thumb, &thumb_len);   // when wanted
//     jpeg_encode_get_one_bitstream_frame(h, &frame);
//     ... copy frame.ptr0[0..size0) and frame.ptr1[0..size1) ...
//     jpeg_encode_put_one_bitstream_frame(h, &frame);
//     jpeg_encode_destroy(h);
#pragma once

#include <stdint.h>

#include "platform/vencoder.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct jpeg_encode jpeg_encode_t;

// Caller-owned configuration (104 bytes on the 32-bit board). Values <= 0
// take the defaults noted.
typedef struct ven_jpg_cfg_st {
    int32_t src_width;
    int32_t src_height;
    int32_t dst_width;
    int32_t dst_height;
    int32_t stride;             // the caller passes the source width
    int32_t input_format;       // the caller passes 2 (planar YUV 4:2:0)
    struct ScMemOpsS *mem_ops;  // filled in by jpeg_encode_config
    int32_t reserved[3];
    int32_t vbv_size;     // bitstream buffer bytes; default 0x200000
    int32_t quality;      // default 90
    int32_t frame_rate;   // default 30
    int32_t bitrate;      // bit/s; default 0x200000
    int32_t max_bitrate;  // for jpeg_encode_set_bitrate
    int32_t min_bitrate;
    int32_t thumb_enable;        // non-zero: embed a thumbnail
    int32_t thumb_width;         // default 176
    int32_t thumb_height;        // default 144
    const char *exif_make;       // null: "quorvanix make test"
    const char *exif_model;      // null: "quorvanix model test"
    const char *exif_datetime;   // null: "2014:02:21 10:54:05"
    int32_t exif_f_number;       // tenths (f/2.0 = 20); 0: default
    int32_t exif_exposure_time;  // thousandths of a second; 0: default 2
    int16_t exif_iso;            // 0: default 50
    int16_t unused;
    int32_t exif_focal_length;  // hundredths of a millimetre; 0: default 1400
} ven_jpg_cfg_st;

#if UINTPTR_MAX == 0xffffffffu
#ifdef __cplusplus
static_assert(sizeof(ven_jpg_cfg_st) == 104, "ven_jpg_cfg_st is 104 bytes on the board");
#else
_Static_assert(sizeof(ven_jpg_cfg_st) == 104, "ven_jpg_cfg_st is 104 bytes on the board");
#endif
#endif

jpeg_encode_t *jpeg_encode_create(void);
int jpeg_encode_destroy(jpeg_encode_t *handle);
int jpeg_encode_config(jpeg_encode_t *handle, ven_jpg_cfg_st *config);
int jpeg_encode_get_vbv_info(jpeg_encode_t *handle, VencVbvInfo *info);
int jpeg_encode_input_a_frame_by_phy_yc(jpeg_encode_t *handle, uint32_t phy_y, uint32_t phy_c);
// The thumbnail of the last picture, in the encoder's memory (valid until
// the next picture); length 0 when none was made.
int jpeg_encode_get_thumbnail_data(jpeg_encode_t *handle, uint8_t **data, uint32_t *length);
int jpeg_encode_get_one_bitstream_frame(jpeg_encode_t *handle, VencOutputBuffer *frame);
int jpeg_encode_put_one_bitstream_frame(jpeg_encode_t *handle, VencOutputBuffer *frame);
int jpeg_encode_set_bitrate(jpeg_encode_t *handle, const ven_jpg_cfg_st *config);
int jpeg_encode_set_frame_rate(jpeg_encode_t *handle, int32_t fps);

#ifdef __cplusplus
}
#endif
