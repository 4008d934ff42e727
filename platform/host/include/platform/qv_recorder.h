// Recorder engine: the board's hardware H.264 recorder (host stand-in on
// libx264 and libswscale).
//
// The caller writes uncompressed YU12 frames, by physical address (or by
// CPU pointer), with presentation times in milliseconds. The engine scales
// each frame from the source to the output size while it reads it, then
// tells the caller that the frame's memory is free again (event
// QV_EVENT_FRAME_RELEASED, once per frame, from the engine's own thread).
// Encoded packets come back through the video data callback, in the order
// the frames were written, one access unit each (Annex-B, no B-frames, a key
// frame at a fixed interval and wherever QV_PARAM_FORCE_KEY_FRAME asks for
// one). The SPS/PPS header is only given by QvEncoderGetExtradata and stays
// valid until QvEncoderDestory. After QvEncoderStop has returned, every
// frame written before it has been released and encoded, and no callback
// comes any more.
//
// Usage:
//   QvRecorder *r = QvEncoderCreate();
//   QvEncoderSetNotifyCallback(r, on_event, me);
//   QvEncoderInit(r, &video, nullptr, &callbacks);
//   QvEncoderStart(r);
//   QvEncoderWriteYUVdata(r, &frame);  // ... per frame
//   QvEncoderStop(r);
//   QvEncoderDestory(r);
// Functions return 0 on success and a negative value on failure.
//
// Host only: DRONE_QV_READ_DELAY_MS makes the engine hold each frame that
// many milliseconds before it reads and releases it (a slow engine, for
// tests of the callers' wait for the release).
#pragma once

#include <cstdint>

extern "C" {

typedef struct QvRecorder QvRecorder;

enum {
    QV_CODEC_H264 = 0,
    QV_CODEC_MJPEG = 1,  // accepted by the muxer; this engine encodes H.264 only
};

// Notification events.
enum {
    QV_EVENT_FRAME_RELEASED = 36,  // param: the released frame's QvInputFrame id
};

// Parameters of QvEncoderSetParamete.
enum {
    QV_PARAM_FRAME_RATE = 0,       // frames/s
    QV_PARAM_FORCE_KEY_FRAME = 1,  // non-zero: the next frame written is a key frame
};

// QvPacket.flags
#define QV_PACKET_FLAG_KEY 0x1u

// Video configuration (nine words).
typedef struct QvVideoConfig {
    int32_t codec;       // QV_CODEC_H264
    int32_t frame_rate;  // frames/s
    int32_t bitrate;     // bit/s
    int32_t width;       // output size
    int32_t height;
    int32_t reserved;   // 0
    int32_t src_width;  // size of the frames written
    int32_t src_height;
    int32_t phy_buf;  // 1: frames are given by physical address
} QvVideoConfig;

// Audio configuration: PCM passed through unchanged as audio packets.
typedef struct QvAudioConfig {
    int32_t codec;
    int32_t sample_rate;
    int32_t channels;
    int32_t bits_per_sample;
} QvAudioConfig;

// One input frame. In physical-buffer mode `id`, `phy_y` and `phy_c` (U
// plane, V following it) are read; otherwise `data` and `length`.
typedef struct QvInputFrame {
    uint32_t id;
    uint32_t phy_y;
    uint32_t phy_c;
    uint8_t *data;
    uint32_t length;
    int64_t pts;          // ms
    uint32_t frame_size;  // luma bytes (source width x height)
} QvInputFrame;

// One encoded packet, valid during the callback only.
typedef struct QvPacket {
    uint8_t *data;
    uint32_t length;
    int64_t pts;           // ms, the frame's presentation time
    uint32_t flags;        // QV_PACKET_FLAG_KEY
    uint32_t frame_index;  // frames encoded before this one
    int32_t stream_type;   // 0 video, 1 audio
    uint32_t reserved[2];
} QvPacket;

typedef void (*QvNotifyCallback)(void *user, int event, uintptr_t param);
typedef int (*QvDataCallback)(void *user, const QvPacket *packet);

typedef struct QvDataCallbacks {
    QvDataCallback video;
    QvDataCallback audio;
    void *user;
} QvDataCallbacks;

QvRecorder *QvEncoderCreate(void);
int QvEncoderSetNotifyCallback(QvRecorder *rec, QvNotifyCallback cb, void *user);
// Either configuration may be null (not both).
int QvEncoderInit(QvRecorder *rec, const QvVideoConfig *video, const QvAudioConfig *audio,
                  const QvDataCallbacks *callbacks);
int QvEncoderStart(QvRecorder *rec);
// Points *data at the SPS and PPS NAL units (Annex-B) of the stream.
int QvEncoderGetExtradata(QvRecorder *rec, uint8_t **data, int32_t *len);
// Queues one frame (waits while four frames are waiting to be read). A frame
// whose memory cannot be reached is refused here and never released.
int QvEncoderWriteYUVdata(QvRecorder *rec, const QvInputFrame *frame);
int QvEncoderWritePCMdata(QvRecorder *rec, const uint8_t *data, int32_t len, int64_t pts);
int QvEncoderSetParamete(QvRecorder *rec, int param, int32_t value);
int QvEncoderStop(QvRecorder *rec);
int QvEncoderDestory(QvRecorder *rec);

}  // extern "C"
