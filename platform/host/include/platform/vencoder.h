// Video encoder engine used as a JPEG encoder, and its memory adapter
// (host stand-in on libjpeg-turbo).
//
// Create for codec VENC_CODEC_JPEG, set the parameters, initialise with the
// base configuration, then per picture: add the input buffer (physical
// addresses of the Y and U planes, V following U), encode, hand the input
// back, get the bitstream frame, free it. With encoding mode 0 the picture
// carries a thumbnail in its EXIF segment (IFD1); the same bytes are read
// back through the EXIF parameter. Functions return 0 on success, negative
// on failure.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

typedef struct VideoEncoder VideoEncoder;

enum {
    VENC_CODEC_H264 = 0,
    VENC_CODEC_JPEG = 1,
};

// Parameter indices of VideoEncSetParameter / VideoEncGetParameter.
enum {
    VENC_PARAM_BITRATE = 0,            // int32_t *
    VENC_PARAM_FRAME_RATE = 1,         // int32_t *
    VENC_PARAM_VBV_SIZE = 15,          // int32_t *: bitstream buffer bytes
    VENC_PARAM_VBV_INFO = 16,          // VencVbvInfo *: filled in
    VENC_PARAM_JPEG_QUALITY = 0x200,   // int32_t *: 1..100
    VENC_PARAM_JPEG_EXIF = 0x201,      // VencExifInfo *
    VENC_PARAM_JPEG_ENC_MODE = 0x202,  // int32_t *: 0 = with thumbnail, 1 = picture only
    VENC_PARAM_BITRATE_RANGE = 0x207,  // VencBitrateRange *
};

// Input pixel format codes of VencBaseConfig.input_format.
#define VENC_PIXEL_YUV420P 2

// Memory adapter: physically contiguous buffers of the media engines.
struct ScMemOpsS {
    int (*open)(void);
    void (*close)(void);
    void *(*palloc)(size_t size);
    void (*pfree)(void *virt);
    uint32_t (*cpu_to_phy)(const void *virt);
    void *(*phy_to_cpu)(uint32_t phys);
};
struct ScMemOpsS *MemAdapterGetOpsS(void);

typedef struct VencBaseConfig {
    uint32_t src_width;
    uint32_t src_height;
    uint32_t dst_width;
    uint32_t dst_height;
    uint32_t stride;        // luma line length of the input
    uint32_t input_format;  // VENC_PIXEL_YUV420P
    struct ScMemOpsS *mem_ops;
} VencBaseConfig;

typedef struct VencInputBuffer {
    uint32_t id;
    uint32_t flag;
    int64_t pts;
    uint8_t *addr_vir_y;
    uint8_t *addr_vir_c;
    uint32_t addr_phy_y;
    uint32_t addr_phy_c;
    uint32_t crop_enable;     // 0: the whole picture
    uint32_t fixed_words[4];  // the engine's fixed input words (240 each)
    uint8_t reserved[64];
} VencInputBuffer;

// One encoded picture: ptr0[0..size0) followed by ptr1[0..size1).
typedef struct VencOutputBuffer {
    uint32_t id;
    int64_t pts;
    uint32_t flag;
    uint32_t size0;
    uint32_t size1;
    uint8_t *ptr0;
    uint8_t *ptr1;
} VencOutputBuffer;

typedef struct VencVbvInfo {
    uint32_t vbv_size;
    uint32_t coded_size;  // bytes held by the picture not yet freed
    uint8_t *start;
} VencVbvInfo;

typedef struct VencBitrateRange {
    int32_t max;
    int32_t min;
} VencBitrateRange;

typedef struct VencRational {
    uint32_t num;
    uint32_t den;
} VencRational;

typedef struct VencSRational {
    int32_t num;
    int32_t den;
} VencSRational;

// EXIF content of the pictures (VENC_PARAM_JPEG_EXIF). Strings are
// zero-terminated within their fields.
typedef struct VencExifInfo {
    char camera_make[64];
    char camera_model[64];
    char date_time[24];  // "YYYY:MM:DD hh:mm:ss"
    uint32_t thumb_width;
    uint32_t thumb_height;
    uint8_t *thumb_data;         // filled by the encoder
    uint32_t thumb_length;       // filled by the encoder
    int32_t orientation;         // 0 = as captured
    VencRational exposure_time;  // seconds
    VencRational f_number;
    uint16_t iso_speed;
    VencSRational shutter_speed;  // APEX; zero denominator: not written
    VencSRational exposure_bias;  // EV
    uint16_t metering_mode;
    uint16_t flash;
    VencRational focal_length;  // mm
    VencRational digital_zoom;
    uint16_t white_balance;  // 0 auto, 1 manual
    uint16_t exposure_mode;  // 0 auto, 1 manual, 2 bracket
    int32_t gps_enable;
    double gps_latitude;    // degrees, north positive
    double gps_longitude;   // degrees, east positive
    double gps_altitude;    // metres above sea level
    int32_t gps_timestamp;  // seconds since 1970 (UTC); 0: not written
    char gps_processing_method[64];
} VencExifInfo;

VideoEncoder *VideoEncCreate(int codec);
void VideoEncDestroy(VideoEncoder *enc);
int VideoEncInit(VideoEncoder *enc, const VencBaseConfig *config);
int VideoEncUnInit(VideoEncoder *enc);
int VideoEncSetParameter(VideoEncoder *enc, int index, void *param);
int VideoEncGetParameter(VideoEncoder *enc, int index, void *param);
int AddOneInputBuffer(VideoEncoder *enc, VencInputBuffer *buffer);
int VideoEncodeOneFrame(VideoEncoder *enc);
int AlreadyUsedInputBuffer(VideoEncoder *enc, VencInputBuffer *buffer);
int GetOneBitstreamFrame(VideoEncoder *enc, VencOutputBuffer *frame);
int FreeOneBitStreamFrame(VideoEncoder *enc, VencOutputBuffer *frame);

}  // extern "C"
