// Frame encoder objects: one context per codec (H.264 on the platform's
// H.264 engine, JPEG on libstillshot), each a table of operations over the
// encoder objects it creates. A consumer does:
//
//     frame_encode_context_t *ctx = frame_encode_context_get(FRAME_ENCODE_H264);
//     FRM_OBJ *obj = frame_encode_create(ctx);
//     frame_encode_config(ctx, obj, &cfg);
//     for each camera frame:
//         frame_encode_input_by_phy(ctx, obj, frame.phys_addr);
//         frm_out_info out;
//         if (frame_encode_get_frame(ctx, obj, &out) == 0) {
//             use out.data0[0..size0) then out.data1[0..size1);
//             frame_encode_put_frame(ctx, obj);
//         }
//     frame_encode_destroy(ctx, obj);
//
// An object is used by one thread only.
#pragma once

#include <stdint.h>

enum {
    FRAME_ENCODE_JPEG = 0,
    FRAME_ENCODE_H264 = 1,
};

// What every encoder object starts with. Each codec's own object puts this
// record first; a codec refuses an object that another codec made.
struct FRM_OBJ {
    int32_t codec_type;  // FRAME_ENCODE_JPEG or FRAME_ENCODE_H264
};

// Common configuration (twelve words; zero where unused).
struct frame_encode_config_t {
    int32_t src_width;
    int32_t src_height;
    int32_t dst_width;
    int32_t dst_height;
    int32_t thumb_enable;  // JPEG: non-zero embeds a thumbnail
    union {
        int32_t bitrate;      // H.264: bit/s
        int32_t thumb_width;  // JPEG
    };
    union {
        int32_t frame_rate;    // H.264: frames/s
        int32_t thumb_height;  // JPEG
    };
    int32_t vbv_size;  // bitstream buffer bytes (JPEG: <= 0 means 4 MiB)
    union {
        int32_t rate_word;      // H.264: second rate word (callers pass the frame rate)
        const char *exif_make;  // JPEG: EXIF camera make, null = library default
    };
    const char *exif_model;     // JPEG
    const char *exif_datetime;  // JPEG: "YYYY:MM:DD hh:mm:ss"
    int32_t last_word;          // H.264: last configuration word (callers pass 10)
};

// An encoded frame: data0[0..size0) followed by data1[0..size1). For the
// JPEG thumbnail size0/data0 carry the thumbnail.
struct frm_out_info {
    uint32_t size0;
    uint32_t size1;
    uint8_t *data0;
    uint8_t *data1;
    uint32_t reserved;
};

// Bitstream buffer information (slot 4).
struct frame_encode_vbv_info {
    uint32_t vbv_size;
    uint32_t used;
};

// Run-time parameters of the H.264 object (slot 10).
enum {
    H264_PARAM_BITRATE = 0x01,
    H264_PARAM_FRAME_RATE = 0x02,
    H264_PARAM_MAX_FRAME_INTERVAL = 0x08,
    H264_PARAM_IQP_OFFSET = 0x10,
    H264_PARAM_FORCE_IFRAME = 0x20,
};
struct h264_params {
    uint32_t flags;
    int32_t bitrate;
    int32_t frame_rate;
    int32_t unused;
    int32_t max_frame_interval;
    int32_t iqp_offset;
    int32_t force_iframe;
};

// Stream header of the H.264 object (slot 2).
struct frame_encode_head_info {
    uint8_t *data;
    int32_t length;
};

// One codec's context; the slots may be null where a codec has none.
struct frame_encode_context_t {
    int32_t codec_type;
    frame_encode_context_t *next;
    FRM_OBJ *(*create)(void);
    int (*destroy)(FRM_OBJ *obj);
    int (*get_head_info)(FRM_OBJ *obj, frame_encode_head_info *head);
    int (*config)(FRM_OBJ *obj, const frame_encode_config_t *cfg);
    int (*get_vbvsize)(FRM_OBJ *obj, frame_encode_vbv_info *info);
    int (*input_a_frame_by_phy_yc)(FRM_OBJ *obj, uint32_t phy_y, uint32_t phy_c);
    int (*input_a_frame_by_phy)(FRM_OBJ *obj, uint32_t phy_y);
    int (*reserved)(FRM_OBJ *obj);
    int (*get_a_frame)(FRM_OBJ *obj, frm_out_info *out);
    int (*put_a_frame)(FRM_OBJ *obj);
    int (*set_params)(FRM_OBJ *obj, const h264_params *params);
    int (*get_thumbnail_a_frame)(FRM_OBJ *obj, frm_out_info *out);
};

// Registry.
int frame_encode_context_register(frame_encode_context_t *ctx);
int frame_encode_context_unregister(frame_encode_context_t *ctx);
frame_encode_context_t *frame_encode_context_get(int codec_type);
// Registers the H.264 context, then the JPEG context (service start).
int frame_encode_init(void);
int frame_encode_uninit(void);

// Dispatch: -1 (create: null) for a null context or an empty slot,
// otherwise the slot's result.
FRM_OBJ *frame_encode_create(frame_encode_context_t *ctx);
int frame_encode_destroy(frame_encode_context_t *ctx, FRM_OBJ *obj);
int frame_encode_get_head_info(frame_encode_context_t *ctx, FRM_OBJ *obj,
                               frame_encode_head_info *head);
int frame_encode_config(frame_encode_context_t *ctx, FRM_OBJ *obj,
                        const frame_encode_config_t *cfg);
int frame_encode_get_vbvsize(frame_encode_context_t *ctx, FRM_OBJ *obj,
                             frame_encode_vbv_info *info);
int frame_encode_input_by_phy_yc(frame_encode_context_t *ctx, FRM_OBJ *obj, uint32_t phy_y,
                                 uint32_t phy_c);
int frame_encode_input_by_phy(frame_encode_context_t *ctx, FRM_OBJ *obj, uint32_t phy_y);
int frame_encode_get_frame(frame_encode_context_t *ctx, FRM_OBJ *obj, frm_out_info *out);
int frame_encode_put_frame(frame_encode_context_t *ctx, FRM_OBJ *obj);
int frame_encode_set_params(frame_encode_context_t *ctx, FRM_OBJ *obj, const h264_params *params);
int frame_encode_get_thumbnail(frame_encode_context_t *ctx, FRM_OBJ *obj, frm_out_info *out);

// The two contexts.
extern frame_encode_context_t h264_frame_encode_context;
extern frame_encode_context_t jpeg_frame_encode_context;
