// MP4 muxer engine (host stand-in on libavformat).
//
// The muxer writes through a writer of the caller's: a record whose first
// member is a QmxWriter, so the muxer reaches the caller's read, write,
// seek and tell operations (the output is seekable: the sample tables are
// written at the end and the media box size is patched in place).
//
// Per file: QmxMuxerCreate over a writer, set the media information, the
// controls, the stream header (extradata), write the header, the packets,
// the trailer, close. Packet times are milliseconds; each file's times start
// at its first packet, and video samples are placed on the frame-rate grid
// (a missing frame shows as a longer sample). Only the video stream is
// written. Operations return 0 (or a position or count) on success and a
// negative value on failure.
#pragma once

#include <cstdint>

extern "C" {

typedef struct QmxWriter QmxWriter;

struct QmxWriterOps {
    int (*read)(QmxWriter *writer, void *buf, int size);
    int (*write)(QmxWriter *writer, const void *buf, int size);
    int64_t (*seek)(QmxWriter *writer, int64_t offset, int whence);  // SEEK_SET, SEEK_CUR, SEEK_END
    int64_t (*tell)(QmxWriter *writer);
    int (*handler)(QmxWriter *writer, int cmd, void *arg);
};

struct QmxWriter {
    const QmxWriterOps *ops;
};

enum { QMX_CONTAINER_MP4 = 0 };

enum {
    QMX_VIDEO_H264 = 0,
    QMX_VIDEO_MJPEG = 1,
};

// Control commands (values are the engine's; accepted and kept).
enum {
    QMX_CTRL_2 = 2,
    QMX_CTRL_3 = 3,
};

typedef struct QmxMediaInfo {
    int32_t video_num;
    int32_t audio_num;
    int32_t video_type;  // QMX_VIDEO_*
    int32_t width;
    int32_t height;
    int32_t frame_rate;
    int32_t audio_type;
    int32_t channels;
    int32_t bits_per_sample;
    int32_t sample_rate;
    int32_t samples_per_frame;
} QmxMediaInfo;

// QmxPacket.flags
#define QMX_PACKET_FLAG_KEY 0x1u

// A packet record as the recording library queues it (ten words).
typedef struct QmxPacket {
    uint8_t *data;
    uint32_t length;
    int64_t pts;  // ms
    uint32_t flags;
    uint32_t frame_index;
    int32_t stream_type;  // 0 video, 1 audio
    uint32_t reserved[2];
    uint32_t data_owned;  // the owner's: the data buffer goes with the record
} QmxPacket;

typedef struct QmxMuxer QmxMuxer;

struct QmxMuxerOps {
    int (*set_media_info)(QmxMuxer *mux, const QmxMediaInfo *info);
    int (*control)(QmxMuxer *mux, int cmd, uintptr_t value);
    int (*write_extradata)(QmxMuxer *mux, const uint8_t *data, int32_t len, int stream);
    int (*write_header)(QmxMuxer *mux);
    int (*write_packet)(QmxMuxer *mux, const QmxPacket *packet);
    int (*write_trailer)(QmxMuxer *mux);
    int (*close)(QmxMuxer *mux);  // frees the muxer, not the writer
};

struct QmxMuxer {
    const QmxMuxerOps *ops;
};

// Null when the container type is unknown or memory runs out.
QmxMuxer *QmxMuxerCreate(QmxWriter *writer, int container);

}  // extern "C"
