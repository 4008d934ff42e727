// libclipwriter: records camera frames into MP4 files, one file per fixed
// duration.
//
// The caller hands over uncompressed YU12 frames (by physical address) with
// presentation times in milliseconds; the platform recorder encodes them and
// the library's muxer thread writes the packets into the current MP4 file.
// Packet records travel only through the caller's queues (the functions of
// the configuration). Each file covers `duration` seconds of presentation
// time plus half a frame's margin (900 s at 30 frames/s: a new file begins
// after the frame whose time reaches 900 166 ms), and every file begins with
// a key frame. The caller names each file (encode callback type 2) and
// hears of each finished one (type 4 at a switch, type 5 at uninit); a
// finished file is complete and flushed to the card.
//
// One recording at a time. Usage:
//   video_encode_init(&config, "/mnt/video/a.mp4");
//   video_encode_write_yuv(phys, index, pts_ms);  // per frame; returns once
//                                                 // the frame may be reused
//   video_encode_uninit();  // writes everything fed, closes the file
//
// Functions return 0 on success and -1 (or the failing call's negative
// result) on failure, after one log line.
#pragma once

#include <stdint.h>

#include <platform/qmx_muxer.h>

extern "C" {

// A packet record, owned by the caller's queues. Video records get a data
// buffer of the library's for each packet, freed after muxing; audio records
// bring their own buffer (audio configuration's buffer_size), and a longer
// audio packet is dropped.
typedef QmxPacket video_encode_packet_t;

typedef video_encode_packet_t *(*video_encode_get_fn)(void);
typedef int (*video_encode_put_fn)(video_encode_packet_t *packet);

enum {
    VIDEO_ENCODE_CODEC_H264 = 0,
    VIDEO_ENCODE_CODEC_MJPEG = 1,
};

// Video configuration (twelve words).
typedef struct video_encode_video_config {
    int32_t codec;
    int32_t frame_rate;  // frames/s
    int32_t bitrate;     // bit/s
    int32_t width;       // output size
    int32_t height;
    int32_t unused5;
    int32_t src_width;  // size of the frames handed over
    int32_t src_height;
    int32_t unused8;
    int32_t phy_buf;  // 1: frames are physical addresses
    video_encode_get_fn get_empty;
    video_encode_put_fn put_empty;
} video_encode_video_config_t;

typedef struct video_encode_audio_config {
    int32_t codec;  // 0..3
    int32_t sample_rate;
    int32_t channels;
    int32_t bits_per_sample;
    int32_t unused[3];
    int32_t buffer_size;  // bytes of each audio record's own buffer (0: 4096)
    video_encode_get_fn get_empty;
    video_encode_put_fn put_empty;
} video_encode_audio_config_t;

// Requests of the encode callback.
enum {
    VIDEO_ENCODE_CB_DURATION = 1,       // answer: seconds per file
    VIDEO_ENCODE_CB_NEW_NAME = 2,       // answer: a full path (char *), or 0
    VIDEO_ENCODE_CB_RELEASE_NAME = 3,   // `path`: the name of type 2
    VIDEO_ENCODE_CB_FILE_SWITCHED = 4,  // `path` was finished at a switch
    VIDEO_ENCODE_CB_FILE_LAST = 5,      // `path` was finished at uninit
};

typedef intptr_t (*video_encode_callback_fn)(int type, const char *path);

// Encode configuration (eight words).
typedef struct video_encode_config {
    video_encode_video_config_t *video;
    video_encode_audio_config_t *audio;
    video_encode_get_fn get_ready;  // may wait; may give null
    video_encode_put_fn put_ready;
    void (*wake_all)(int last);  // releases every thread waiting in the queues
    int (*device_online)(video_encode_packet_t *packet);
    video_encode_callback_fn callback;
    void (*observer)(const uint8_t *data, uint32_t length);  // after each video packet is queued
} video_encode_config_t;

// The first file is open when this returns 0. Refused: a second init, no
// configuration, a frame rate <= 0, a path of 128 bytes or more, a first
// file that cannot be created.
int video_encode_init(video_encode_config_t *config, const char *path);
// Physical-buffer mode: `addr` is the luma plane (chroma follows at
// addr + source width x height) and `id` the buffer's index; otherwise
// `addr` is a CPU pointer and `id` the length. Returns when the recorder has
// released the frame.
int video_encode_write_yuv(uintptr_t addr, uint32_t id, int64_t pts);
int video_encode_write_pcm(const uint8_t *data, int32_t length, int64_t pts);
int video_encode_set_frame_rate(int32_t fps);
// Milliseconds since the current file period began, -1 when it does not fit.
int32_t video_encode_get_encoding_time(void);
// Copies the current file's path; a buffer under 128 bytes gets size - 1
// characters and a warning. Always terminated when size > 0.
int video_encode_get_encoding_path(char *buf, int32_t size);
void register_enc_jpg(void (*hook)(const uint8_t *data, uint32_t length));
void unregister_enc_jpg(void);
// Stops the recorder (every frame fed is encoded), writes every queued
// packet, closes the last file and reports it (type 5). A last file without
// any frame is removed instead and not reported.
int video_encode_uninit(void);
// Log lines printed: 3 progress and up (the default), 5 warnings and
// errors, 6 errors only, 7 nothing.
void video_encode_set_log_level(int level);

// The file writer handed to the muxer.
QmxWriter *QmxWriterCreat(const char *uri);
void QmxWriterDestroy(QmxWriter *writer);
int RWOpen(QmxWriter *writer);
int RWClose(QmxWriter *writer);

}  // extern "C"
