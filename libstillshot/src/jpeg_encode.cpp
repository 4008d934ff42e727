// libstillshot: the platform video encoder driven as a one-frame JPEG
// encoder (jpeg_encode.h).
#include "libstillshot/jpeg_encode.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Turns single frames, given by physical address, into JPEG data by driving the platform encoder
// through a handle. Creation opens the memory operations and the encoder, configuration sets the
// parameters and then initialises the encoder, and after that frames can be fed. Each output frame
// that is fetched must be handed back once its bytes are copied. The handle owns the encoder until
// it is destroyed. Nothing here takes a lock, so threads sharing a handle must take turns.
struct jpeg_encode {
    VideoEncoder *encoder;
    ScMemOpsS *mem_ops;
    int32_t src_width;
    int32_t src_height;
};

namespace {

// 0x200000 bytes is 2 MiB. The default bitrate below has the same value but counts bits per
// second.
constexpr int32_t kDefaultVbv = 0x200000;
constexpr int32_t kDefaultQuality = 90;
constexpr int32_t kDefaultFps = 30;
constexpr int32_t kDefaultBitrate = 0x200000;

// Copies a string into a fixed field: at most size - 1 bytes, always
// terminated.
void copy_field(char *field, size_t size, const char *text) {
    // An 8-byte field takes 7 characters of a 10-character text, then the terminator. size must be
    // at least 1, because size - 1 is unsigned, and text must not be null.
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// Fills the whole block first, so jpeg_encode_config only overwrites what the caller supplied.
void exif_defaults(VencExifInfo *e) {
    memset(e, 0, sizeof(*e));
    copy_field(e->camera_make, sizeof(e->camera_make), "quorvanix make test");
    copy_field(e->camera_model, sizeof(e->camera_model), "quorvanix model test");
    copy_field(e->date_time, sizeof(e->date_time), "2014:02:21 10:54:05");
    e->thumb_width = 176;
    e->thumb_height = 144;
    e->orientation = 0;
    // The denominators here fix the units of the configuration, which later replaces numerators
    // only: 2/1000 is 2 ms, 20/10 is f/2.0 and 1400/100 is 14 mm.
    e->exposure_time = {2, 1000};
    e->f_number = {20, 10};
    e->iso_speed = 50;
    e->exposure_bias = {-4, 1};
    e->metering_mode = 1;
    e->flash = 0;
    e->focal_length = {1400, 100};
    e->digital_zoom = {4, 1};
    e->white_balance = 1;
    e->exposure_mode = 1;
    e->gps_enable = 1;
    e->gps_latitude = 23.2368;
    e->gps_longitude = 24.3244;
    e->gps_altitude = 1234.5;
    copy_field(e->gps_processing_method, sizeof(e->gps_processing_method), "quorvanix gps");
}

// Reports the failing parameter under the caller's name and passes the platform's result through,
// so calls can be chained.
int set_param(jpeg_encode_t *h, int index, void *value, const char *name) {
    int ret = VideoEncSetParameter(h->encoder, index, value);
    if (ret != 0) printf("%s:set parameter 0x%x error\n", name, index);
    return ret;
}

}  // namespace

extern "C" {

// Each failure undoes only the steps that had succeeded, then returns null, so the caller has
// nothing to destroy.
jpeg_encode_t *jpeg_encode_create(void) {
    jpeg_encode_t *h = static_cast<jpeg_encode_t *>(calloc(1, sizeof(jpeg_encode_t)));
    if (h == nullptr) {
        printf("%s:malloc decoder error\n", "jpeg_encode_create");
        return nullptr;
    }
    h->mem_ops = MemAdapterGetOpsS();
    if (h->mem_ops == nullptr) {
        printf("%s:MemAdapterGetOpsS error\n", "jpeg_encode_create");
        free(h);
        return nullptr;
    }
    // The memory operations are opened before the encoder exists and closed after it is gone, both
    // on the error path below and in jpeg_encode_destroy.
    h->mem_ops->open();
    h->encoder = VideoEncCreate(VENC_CODEC_JPEG);
    if (h->encoder == nullptr) {
        h->mem_ops->close();
        printf("%s:VideoEncCreate error\n", "jpeg_encode_create");
        free(h);
        return nullptr;
    }
    return h;
}

// Takes things down in the reverse order of creation. A null handle is accepted and counts as
// success.
int jpeg_encode_destroy(jpeg_encode_t *h) {
    if (h == nullptr) return 0;
    VideoEncUnInit(h->encoder);
    VideoEncDestroy(h->encoder);
    h->mem_ops->close();
    free(h);
    return 0;
}

// After a failure the handle still exists and keeps the parameters already applied; the caller
// must still destroy it.
int jpeg_encode_config(jpeg_encode_t *h, ven_jpg_cfg_st *cfg) {
    if (h == nullptr || cfg == nullptr) {
        printf("%s:invalid pointer\n", "jpeg_encode_config");
        return -1;
    }
    h->src_width = cfg->src_width;
    h->src_height = cfg->src_height;

    // Zero and negative values select the default, so a zeroed configuration works for these four:
    // quality 0 becomes 90, while 95 is passed on as it is.
    int32_t vbv = cfg->vbv_size > 0 ? cfg->vbv_size : kDefaultVbv;
    int32_t quality = cfg->quality > 0 ? cfg->quality : kDefaultQuality;
    int32_t fps = cfg->frame_rate > 0 ? cfg->frame_rate : kDefaultFps;
    int32_t bitrate = cfg->bitrate > 0 ? cfg->bitrate : kDefaultBitrate;
    int32_t mode = 1;
    VencExifInfo exif;
    exif_defaults(&exif);
    // The mode is 0 with a thumbnail and 1 without. The caller's thumbnail size is read only when
    // the thumbnail is enabled, and each side falls back to its default separately.
    if (cfg->thumb_enable) {
        mode = 0;
        if (cfg->thumb_width > 0) exif.thumb_width = (uint32_t)cfg->thumb_width;
        if (cfg->thumb_height > 0) exif.thumb_height = (uint32_t)cfg->thumb_height;
    }
    // The strings are copied, so the caller's pointers need not outlive this call. Text too long
    // for its field is cut.
    if (cfg->exif_make != nullptr)
        copy_field(exif.camera_make, sizeof(exif.camera_make), cfg->exif_make);
    if (cfg->exif_model != nullptr)
        copy_field(exif.camera_model, sizeof(exif.camera_model), cfg->exif_model);
    if (cfg->exif_datetime != nullptr)
        copy_field(exif.date_time, sizeof(exif.date_time), cfg->exif_datetime);
    // Only the numerator changes: 28 over the default 10 means f/2.8. Zero keeps the default.
    if (cfg->exif_f_number != 0) exif.f_number.num = (uint32_t)cfg->exif_f_number;
    if (cfg->exif_exposure_time != 0) exif.exposure_time.num = (uint32_t)cfg->exif_exposure_time;
    if (cfg->exif_iso != 0) exif.iso_speed = (uint16_t)cfg->exif_iso;
    if (cfg->exif_focal_length != 0) exif.focal_length.num = (uint32_t)cfg->exif_focal_length;

    const char *me = "jpeg_encode_config";
    // The chain stops at the first failure, so later parameters are not sent and the encoder is
    // not initialised.
    if (set_param(h, VENC_PARAM_JPEG_EXIF, &exif, me) != 0 ||
        set_param(h, VENC_PARAM_JPEG_QUALITY, &quality, me) != 0 ||
        set_param(h, VENC_PARAM_JPEG_ENC_MODE, &mode, me) != 0 ||
        set_param(h, VENC_PARAM_VBV_SIZE, &vbv, me) != 0 ||
        set_param(h, VENC_PARAM_FRAME_RATE, &fps, me) != 0 ||
        set_param(h, VENC_PARAM_BITRATE, &bitrate, me) != 0)
        return -1;

    // Written back into the caller's structure, which is why the configuration is not const here.
    // This happens only once every parameter has been accepted.
    cfg->mem_ops = h->mem_ops;
    VencBaseConfig base;
    // Fields not assigned below reach the encoder as zero.
    memset(&base, 0, sizeof(base));
    base.src_width = (uint32_t)cfg->src_width;
    base.src_height = (uint32_t)cfg->src_height;
    base.dst_width = (uint32_t)cfg->dst_width;
    base.dst_height = (uint32_t)cfg->dst_height;
    base.stride = (uint32_t)cfg->stride;
    base.input_format = (uint32_t)cfg->input_format;
    base.mem_ops = cfg->mem_ops;
    if (VideoEncInit(h->encoder, &base) != 0) {
        printf("%s:VideoEncInit error\n", me);
        return -1;
    }
    return 0;
}

int jpeg_encode_get_vbv_info(jpeg_encode_t *h, VencVbvInfo *info) {
    if (h == nullptr || info == nullptr) {
        printf("%s:invalid pointer\n", "jpeg_encode_get_vbv_info");
        return -1;
    }
    return VideoEncSetParameter(h->encoder, VENC_PARAM_VBV_INFO, info) == 0 ? 0 : -1;
}

int jpeg_encode_input_a_frame_by_phy_yc(jpeg_encode_t *h, uint32_t phy_y, uint32_t phy_c) {
    const char *me = "jpeg_encode_input_a_frame_by_phy_yc";
    if (h == nullptr) {
        printf("%s:invalid decoder\n", me);
        return -1;
    }
    // Zero stands for a missing address, and both planes are required.
    if (phy_y == 0 || phy_c == 0) {
        printf("%s:invalid physical address\n", me);
        return -1;
    }
    VencInputBuffer in;
    memset(&in, 0, sizeof(in));
    in.addr_phy_y = phy_y;
    in.addr_phy_c = phy_c;
    in.crop_enable = 0;
    for (uint32_t &w : in.fixed_words) w = 240;
    int ret = AddOneInputBuffer(h->encoder, &in);
    // Only a negative result is an error here, whereas the encode call below must return exactly
    // 0. On this path the input was not accepted, so it is not handed back.
    if (ret < 0) {
        printf("%s:AddOneInputBuffer error(%d)\n", me, ret);
        return -1;
    }
    ret = VideoEncodeOneFrame(h->encoder);
    if (ret != 0) printf("%s:encode one frame fail\n", me);
    // The input goes back whatever the result, so the handle stays usable.
    AlreadyUsedInputBuffer(h->encoder, &in);
    // The platform's own error code is folded into -1, after the input has been returned.
    return ret == 0 ? 0 : -1;
}

int jpeg_encode_get_thumbnail_data(jpeg_encode_t *h, uint8_t **data, uint32_t *length) {
    if (h == nullptr || data == nullptr || length == nullptr) {
        printf("%s:invalid decoder pointer\n", "jpeg_encode_get_thumbnail_data");
        return -1;
    }
    VencExifInfo exif;
    // Reads the EXIF block back from the encoder, which holds the thumbnail pointer and length. On
    // failure the caller's data and length are left unchanged.
    if (VideoEncGetParameter(h->encoder, VENC_PARAM_JPEG_EXIF, &exif) != 0) return -1;
    *data = exif.thumb_data;
    *length = exif.thumb_length;
    return 0;
}

// After success the caller holds an encoder buffer and must return it with
// jpeg_encode_put_one_bitstream_frame; after a failure there is nothing to return.
int jpeg_encode_get_one_bitstream_frame(jpeg_encode_t *h, VencOutputBuffer *frame) {
    const char *me = "jpeg_encode_get_one_bitstream_frame";
    if (h == nullptr) {
        printf("%s:invalid decoder\n", me);
        return -1;
    }
    if (frame == nullptr) {
        printf("%s:invalid output buffer\n", me);
        return -1;
    }
    if (GetOneBitstreamFrame(h->encoder, frame) < 0) {
        printf("%s:GetOneBitstreamFrame error\n", me);
        return -1;
    }
    return 0;
}

// Expects the same structure that the get call filled. Its data pointers must not be used
// afterwards, as the encoder may reuse the memory.
int jpeg_encode_put_one_bitstream_frame(jpeg_encode_t *h, VencOutputBuffer *frame) {
    const char *me = "jpeg_encode_put_one_bitstream_frame";
    if (h == nullptr) {
        printf("%s:invalid decoder\n", me);
        return -1;
    }
    if (frame == nullptr) {
        printf("%s:invalid output buffer\n", me);
        return -1;
    }
    if (FreeOneBitStreamFrame(h->encoder, frame) != 0) {
        printf("%s:FreeOneBitStreamFrame error\n", me);
        return -1;
    }
    return 0;
}

int jpeg_encode_set_bitrate(jpeg_encode_t *h, const ven_jpg_cfg_st *cfg) {
    const char *me = "jpeg_encode_set_bitrate";
    if (h == nullptr) {
        printf("%s:invalid decoder\n", me);
        return -1;
    }
    if (cfg == nullptr) {
        printf("%s:invalid ven_jpg_cfg_st\n", me);
        return -1;
    }
    // Both limits are inclusive: with 1000000 to 4000000, either end is accepted. A max_bitrate
    // left at 0 refuses every bitrate.
    if (cfg->bitrate <= 0 || cfg->bitrate > cfg->max_bitrate || cfg->bitrate < cfg->min_bitrate) {
        printf("bitrate is not right\n");
        return -1;
    }
    printf("%s:set bitrate:%d\n", me, cfg->bitrate);
    int32_t bitrate = cfg->bitrate;
    // Filled by position, with the maximum first.
    VencBitrateRange range = {cfg->max_bitrate, cfg->min_bitrate};
    // The bitrate goes first, so if the range is refused the new bitrate has already been set
    // although -1 is returned.
    if (VideoEncSetParameter(h->encoder, VENC_PARAM_BITRATE, &bitrate) != 0 ||
        VideoEncSetParameter(h->encoder, VENC_PARAM_BITRATE_RANGE, &range) != 0)
        return -1;
    return 0;
}

// Passes fps on as given; the default that jpeg_encode_config uses for values of 0 or less is not
// applied here.
int jpeg_encode_set_frame_rate(jpeg_encode_t *h, int32_t fps) {
    if (h == nullptr) {
        printf("%s:invalid decoder\n", "jpeg_encode_set_frame_rate");
        return -1;
    }
    return VideoEncSetParameter(h->encoder, VENC_PARAM_FRAME_RATE, &fps) == 0 ? 0 : -1;
}

}  // extern "C"
