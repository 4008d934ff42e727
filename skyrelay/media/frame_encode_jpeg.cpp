// The JPEG frame encode context, on libstillshot.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "libstillshot/jpeg_encode.h"
#include "media/frame_encode.h"

namespace {

// This codec's encoder object; the shared record comes first.
struct jpeg_obj {
    // Must stay the first member, as as_jpeg casts the shared record's address back to the whole
    // object.
    FRM_OBJ base;
    jpeg_encode_t *handle;
    // Filled by jpeg_get_a_frame and handed back by jpeg_put_a_frame, so it holds one frame at a
    // time.
    VencOutputBuffer out;
    // Source size from the last configuration, kept because jpeg_input_a_frame_by_phy needs it to
    // find the chroma plane.
    int32_t src_width;
    int32_t src_height;
};

// The object behind `frm`, or null when it is null or another codec's.
jpeg_obj *as_jpeg(FRM_OBJ *frm) {
    if (frm == nullptr || frm->codec_type != FRAME_ENCODE_JPEG) return nullptr;
    return reinterpret_cast<jpeg_obj *>(frm);
}

// 4 * 1024 * 1024 bytes, used when the caller gives no positive size.
constexpr int32_t kDefaultVbv = 0x400000;

// Takes the caller's name so that the shared check still logs which operation was refused.
bool check_obj(const jpeg_obj *obj, const char *name) {
    if (obj == nullptr) printf("%s:invalid FRM_OBJ pointer\n", name);
    return obj != nullptr;
}

bool check_out(const void *out, const char *name) {
    if (out == nullptr) printf("%s:frame encode out info error\n", name);
    return out != nullptr;
}

FRM_OBJ *jpeg_create_obj(void) {
    jpeg_obj *obj = static_cast<jpeg_obj *>(calloc(1, sizeof(jpeg_obj)));
    if (obj == nullptr) {
        printf("%s: malloc error\n", "jpeg_create_obj");
        return nullptr;
    }
    obj->base.codec_type = FRAME_ENCODE_JPEG;
    obj->handle = jpeg_encode_create();
    return &obj->base;
}

// A library error is logged but does not stop the release, so the object must not be used again
// once 0 is returned.
int jpeg_destroy_obj(FRM_OBJ *frm) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_destroy_obj")) return -1;
    if (jpeg_encode_destroy(obj->handle) != 0)
        printf("%s:jpeg_encode_destroy error\n", "jpeg_destroy_obj");
    free(obj);
    return 0;
}

// Builds the library's record from the common one. Fields not set below stay zero from the memset,
// and the library's own result is returned.
int jpeg_config_obj(FRM_OBJ *frm, const frame_encode_config_t *cfg) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_config_obj")) return -1;
    if (cfg == nullptr) {
        printf("%s:frame encode config error\n", "jpeg_config_obj");
        return -1;
    }
    ven_jpg_cfg_st c;
    memset(&c, 0, sizeof(c));
    c.src_width = cfg->src_width;
    c.src_height = cfg->src_height;
    c.dst_width = cfg->dst_width;
    c.dst_height = cfg->dst_height;
    c.stride = cfg->src_width;
    c.input_format = 2;
    c.vbv_size = cfg->vbv_size > 0 ? cfg->vbv_size : kDefaultVbv;
    // The thumbnail size shares storage with the H.264 bitrate and frame rate, so it is read only
    // when a thumbnail is asked for.
    if (cfg->thumb_enable) {
        c.thumb_enable = 1;
        c.thumb_width = cfg->thumb_width;
        c.thumb_height = cfg->thumb_height;
    }
    // A null string leaves the zeroed field as it is; for the make, that selects the library
    // default.
    if (cfg->exif_make != nullptr) c.exif_make = cfg->exif_make;
    if (cfg->exif_model != nullptr) c.exif_model = cfg->exif_model;
    if (cfg->exif_datetime != nullptr) c.exif_datetime = cfg->exif_datetime;
    obj->src_width = cfg->src_width;
    obj->src_height = cfg->src_height;
    int ret = jpeg_encode_config(obj->handle, &c);
    if (ret != 0) printf("%s:jpeg encode config error\n", "jpeg_config_obj");
    return ret;
}

int jpeg_get_vbvsize(FRM_OBJ *frm, frame_encode_vbv_info *info) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_get_vbvsize") || !check_out(info, "jpeg_get_vbvsize")) return -1;
    VencVbvInfo v;
    memset(&v, 0, sizeof(v));
    int ret = jpeg_encode_get_vbv_info(obj->handle, &v);
    // info is written only on success; its used field comes from the library's coded_size.
    if (ret == 0) {
        info->vbv_size = v.vbv_size;
        info->used = v.coded_size;
    }
    return ret;
}

int jpeg_input_a_frame_by_phy_yc(FRM_OBJ *frm, uint32_t phy_y, uint32_t phy_c) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_input_a_frame_by_phy_yc")) return -1;
    return jpeg_encode_input_a_frame_by_phy_yc(obj->handle, phy_y, phy_c);
}

int jpeg_input_a_frame_by_phy(FRM_OBJ *frm, uint32_t phy_y) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_input_a_frame_by_phy")) return -1;
    // The U plane of the planar frame follows the Y plane.
    uint64_t phy_c =
        (uint64_t)phy_y + (uint64_t)(uint32_t)obj->src_width * (uint32_t)obj->src_height;
    // The sum is made in 64 bits so that an overflow shows here; cut to 32 bits it would wrap and
    // point the encoder at unrelated memory. For a 1920x1080 frame at 0x40000000, the Y plane
    // takes 0x1FA400 bytes and U starts at 0x401FA400.
    if (phy_c > 0xffffffffu) return -1;
    return jpeg_encode_input_a_frame_by_phy_yc(obj->handle, phy_y, (uint32_t)phy_c);
}

// Lends the library's buffers without copying them: they may be read until jpeg_put_a_frame, which
// needs the record saved in obj->out.
int jpeg_get_a_frame(FRM_OBJ *frm, frm_out_info *out) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_get_a_frame") || !check_out(out, "jpeg_get_a_frame")) return -1;
    int ret = jpeg_encode_get_one_bitstream_frame(obj->handle, &obj->out);
    if (ret != 0) return ret;
    out->size0 = obj->out.size0;
    out->size1 = obj->out.size1;
    out->data0 = obj->out.ptr0;
    out->data1 = obj->out.ptr1;
    out->reserved = 0;
    return 0;
}

int jpeg_put_a_frame(FRM_OBJ *frm) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_put_a_frame")) return -1;
    return jpeg_encode_put_one_bitstream_frame(obj->handle, &obj->out);
}

// Leaves obj->out alone, so a frame that was got and not yet put back can still be returned
// afterwards.
int jpeg_get_thumbnail_a_frame(FRM_OBJ *frm, frm_out_info *out) {
    jpeg_obj *obj = as_jpeg(frm);
    if (!check_obj(obj, "jpeg_get_thumbnail_a_frame") ||
        !check_out(out, "jpeg_get_thumbnail_a_frame"))
        return -1;
    uint8_t *data = nullptr;
    uint32_t length = 0;
    int ret = jpeg_encode_get_thumbnail_data(obj->handle, &data, &length);
    if (ret != 0) return ret;
    // Clears size1 and data1, so a consumer that reads both parts finds the second one empty.
    memset(out, 0, sizeof(*out));
    out->size0 = length;
    out->data0 = data;
    return 0;
}

}  // namespace

// Filled by position in the field order of frame_encode_context_t. After the list link, the nulls
// are the stream header, reserved and set_params slots; dispatching to the header or parameter
// slot gives -1.
frame_encode_context_t jpeg_frame_encode_context = {
    FRAME_ENCODE_JPEG,
    nullptr,
    jpeg_create_obj,
    jpeg_destroy_obj,
    nullptr,
    jpeg_config_obj,
    jpeg_get_vbvsize,
    jpeg_input_a_frame_by_phy_yc,
    jpeg_input_a_frame_by_phy,
    nullptr,
    jpeg_get_a_frame,
    jpeg_put_a_frame,
    nullptr,
    jpeg_get_thumbnail_a_frame,
};
