// The H.264 frame encode context, on the platform's H.264 engine.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "media/frame_encode.h"
#include "platform/h264_encode.h"

namespace {

// This codec's encoder object; the shared record comes first.
struct h264_obj {
    // Must stay the first member: an FRM_OBJ pointer and the h264_obj pointer are cast into each
    // other and rely on sharing one address.
    FRM_OBJ base;
    h264_encoder_t *handle;
    // The engine's record of the frame last got. h264_put_a_frame gives this same record back, so
    // it has to survive between the two calls.
    h264_out_frame_t out;
    int held;  // `out` was got and not yet put back
    // 0 whenever head is null; h264_get_head_info tests this and not the pointer.
    int32_t head_size;
    // Owned copy of the stream header, replaced by each successful configuration and freed with
    // the object.
    uint8_t *head;
};

// The object behind `frm`, or null when it is null or another codec's.
h264_obj *as_h264(FRM_OBJ *frm) {
    // codec_type can be read before the cast because both codecs' objects begin with FRM_OBJ.
    if (frm == nullptr || frm->codec_type != FRAME_ENCODE_H264) return nullptr;
    return reinterpret_cast<h264_obj *>(frm);
}

// The zeroed allocation matters: a null head lets the first configuration call free on it, and a
// zero head_size makes a header request before configuration fail.
FRM_OBJ *h264_create_obj(void) {
    h264_obj *obj = static_cast<h264_obj *>(calloc(1, sizeof(h264_obj)));
    if (obj == nullptr) {
        printf("%s: malloc error\n", "h264_create_obj");
        return nullptr;
    }
    obj->base.codec_type = FRAME_ENCODE_H264;
    obj->handle = h264_encode_create();
    return &obj->base;
}

// An engine error is only logged. The memory is released and 0 returned all the same, so the
// object is gone after any call that got past the pointer check.
int h264_destroy_obj(FRM_OBJ *frm) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_destroy_obj");
        return -1;
    }
    if (h264_encode_destroy(obj->handle) != 0)
        printf("%s:h264_encode_destroy error\n", "h264_destroy_obj");
    free(obj->head);
    free(obj);
    return 0;
}

// Passes the settings to the engine, then caches the stream header it produces. If either engine
// call fails, its code is returned and the header cached earlier stays in place.
int h264_config_obj(FRM_OBJ *frm, const frame_encode_config_t *cfg) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_config_obj");
        return -1;
    }
    if (cfg == nullptr) {
        printf("%s:frame encode config error\n", "h264_config_obj");
        return -1;
    }
    h264_encode_config_t c;
    memset(&c, 0, sizeof(c));
    c.src_width = cfg->src_width;
    c.src_height = cfg->src_height;
    c.dst_width = cfg->dst_width;
    c.dst_height = cfg->dst_height;
    // Rows are taken as packed, with no padding: a source 1280 wide gets a stride of 1280.
    c.stride = cfg->src_width;
    c.pix_fmt = H264_PIX_FMT_YUV420P;
    c.bitrate = cfg->bitrate;
    c.frame_rate = cfg->frame_rate;
    c.vbv_size = cfg->vbv_size;
    // The two loosely named words end up here. With the values the header file mentions, a 30
    // frames/s stream gets key_interval 30 and qp_min 10.
    c.key_interval = cfg->rate_word;
    c.qp_min = cfg->last_word;
    int ret = h264_encode_config(obj->handle, &c);
    if (ret != 0) {
        printf("%s:h264 encode config error\n", "h264_config_obj");
        return ret;
    }
    uint8_t *head = nullptr;
    int32_t len = 0;
    // SPS and PPS describe the configured stream, so they are fetched after the configuration and
    // again each time it changes.
    ret = h264_encode_get_sps_pps(obj->handle, &head, &len);
    if (ret != 0) {
        printf("%s:get head info error\n", "h264_config_obj");
        return ret;
    }
    free(obj->head);
    obj->head = len > 0 ? static_cast<uint8_t *>(malloc((size_t)len)) : nullptr;
    if (obj->head == nullptr) {
        // No header, or no memory to copy it, still counts as a configured encoder; only
        // h264_get_head_info will then fail.
        obj->head_size = 0;
        return 0;
    }
    memcpy(obj->head, head, (size_t)len);
    obj->head_size = len;
    return 0;
}

// Lends the object's own copy: the caller must not free it, and it is gone after the next
// configuration or the destroy. Gives -1 while no header is cached.
int h264_get_head_info(FRM_OBJ *frm, frame_encode_head_info *head) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_get_head_info");
        return -1;
    }
    if (head == nullptr) {
        printf("%s:head info pointer error\n", "h264_get_head_info");
        return -1;
    }
    if (obj->head_size < 1) return -1;
    head->data = obj->head;
    head->length = obj->head_size;
    return 0;
}

int h264_get_vbvsize(FRM_OBJ *frm, frame_encode_vbv_info *info) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_get_vbvsize");
        return -1;
    }
    if (info == nullptr) {
        printf("%s:frame encode out info error\n", "h264_get_vbvsize");
        return -1;
    }
    h264_vbv_info_t v;
    int ret = h264_encode_get_vbv_info(obj->handle, &v);
    // v is not initialised, so it may be read only after the engine reports success; on failure
    // info is left untouched.
    if (ret == 0) {
        info->vbv_size = v.vbv_size;
        info->used = v.used;
    }
    return ret;
}

int h264_input_a_frame_by_phy_yc(FRM_OBJ *frm, uint32_t phy_y, uint32_t phy_c) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_input_a_frame_by_phy_yc");
        return -1;
    }
    return h264_encode_input_a_frame_by_phy_yc(obj->handle, phy_y, phy_c);
}

// Passes on just the one address; unlike the JPEG codec, no chroma address is worked out here.
int h264_input_a_frame_by_phy(FRM_OBJ *frm, uint32_t phy_y) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_input_a_frame_by_phy");
        return -1;
    }
    return h264_encode_input_a_frame_by_phy(obj->handle, phy_y);
}

// Copies sizes and pointers, not the bitstream: the data still belongs to the engine and may be
// read only until h264_put_a_frame. On failure out is not written.
int h264_get_a_frame(FRM_OBJ *frm, frm_out_info *out) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_get_a_frame");
        return -1;
    }
    if (out == nullptr) {
        printf("%s:frame encode out info error\n", "h264_get_a_frame");
        return -1;
    }
    int ret = h264_encode_get_one_bitstream_frame(obj->handle, &obj->out);
    if (ret != 0) return ret;
    obj->held = 1;
    out->size0 = obj->out.size0;
    out->size1 = obj->out.size1;
    out->data0 = obj->out.data0;
    out->data1 = obj->out.data1;
    out->reserved = 0;
    return 0;
}

// Returns the frame recorded by the last get. There is room for one record, so each get needs its
// put before the next get overwrites it.
int h264_put_a_frame(FRM_OBJ *frm) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_put_a_frame");
        return -1;
    }
    int ret = h264_encode_free_one_bitstream_frame(obj->handle, &obj->out);
    if (ret == 0) obj->held = 0;
    return ret;
}

// Applies just the fields whose flag is set, in the order below: flags 0x21 sets the bitrate, then
// passes on force_iframe. One failing setter does not stop the others, and as results are ORed, a
// non-zero return says that something failed but not which. Flags of 0 return 0.
int h264_set_params(FRM_OBJ *frm, const h264_params *p) {
    h264_obj *obj = as_h264(frm);
    if (obj == nullptr) {
        printf("%s:invalid FRM_OBJ pointer\n", "h264_set_params");
        return -1;
    }
    if (p == nullptr) {
        printf("%s:frame encode out info error\n", "h264_set_params");
        return -1;
    }
    int ret = 0;
    if (p->flags & H264_PARAM_BITRATE) ret |= h264_encode_set_bitrate(obj->handle, p->bitrate);
    if (p->flags & H264_PARAM_FRAME_RATE)
        ret |= h264_encode_set_frame_rate(obj->handle, p->frame_rate);
    if (p->flags & H264_PARAM_MAX_FRAME_INTERVAL)
        ret |= h264_encode_set_max_frame_interval(obj->handle, p->max_frame_interval);
    if (p->flags & H264_PARAM_IQP_OFFSET)
        ret |= h264_encode_set_IQpOffset(obj->handle, p->iqp_offset);
    if (p->flags & H264_PARAM_FORCE_IFRAME)
        ret |= h264_encode_set_encode_Iframe(obj->handle, p->force_iframe);
    return ret;
}

}  // namespace

// Filled by position, so the entries must follow the field order of frame_encode_context_t. The
// first null is the list link, which registration sets; the other two are the reserved and
// thumbnail slots.
frame_encode_context_t h264_frame_encode_context = {
    FRAME_ENCODE_H264,         nullptr,         h264_create_obj,  h264_destroy_obj,
    h264_get_head_info,        h264_config_obj, h264_get_vbvsize, h264_input_a_frame_by_phy_yc,
    h264_input_a_frame_by_phy, nullptr,         h264_get_a_frame, h264_put_a_frame,
    h264_set_params,           nullptr,
};
