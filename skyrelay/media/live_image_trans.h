// Live image transmission: the action "action image_trans", the live-view
// encoder thread and the wifi_trans bridge through which the RTSP live
// server ("midLiver") starts and stops the encoder, asks for the stream
// header and pulls encoded frames.
//
// The encoder runs only while an RTSP client is playing and is paced by
// the network side: after each frame it waits until the stream source asks
// for the next one, so frames that arrive meanwhile are dropped at the
// camera, never queued.
#ifndef SKYRELAY_MEDIA_LIVE_IMAGE_TRANS_H
#define SKYRELAY_MEDIA_LIVE_IMAGE_TRANS_H

#include <stdint.h>

#include "media/rtsp_midliver.h"

#define IMAGE_TRANS_DEFAULT_WIDTH 1280
#define IMAGE_TRANS_DEFAULT_HEIGHT 720
// The sides the encoder takes (the height after rounding up to 16).
#define IMAGE_TRANS_SIDE_MIN 16
#define IMAGE_TRANS_SIDE_MAX 4096
#define IMAGE_TRANS_VBV_SIZE 0x100000

// Liver control types of wifi_trans_register_liver_control.
#define LIVER_CONTROL_START 1
#define LIVER_CONTROL_STOP 2

typedef int (*liver_status_fn)(midliver_header_t *out);
typedef int (*liver_send_fn)(uint8_t *buf, unsigned int capacity);
typedef int (*liver_ready_fn)(void);
typedef void (*liver_control_fn)(void);

// The bridge between the live server and the live-view encoder.
struct wifi_trans_context_st {
    liver_status_fn liver_status;     // gives the stream header
    liver_send_fn liver_send;         // copies the current frame
    liver_ready_fn liver_ready;       // the stream source wants a frame
    liver_control_fn liver_control1;  // start the encoder
    liver_control_fn liver_control2;  // stop the encoder
    int jpeg_trigger_id;              // not used, always 0
    int vjpeg_trigger_id;             // not used, always 0
    unsigned int h264_trigger_id;     // 0 = none
};

wifi_trans_context_st *wifi_trans_create(void);
int wifi_trans_register_liver_control(wifi_trans_context_st *ctx, int type, liver_control_fn fn);
int wifi_trans_register_liver_status(wifi_trans_context_st *ctx, liver_status_fn fn);
int wifi_trans_register_liver_send(wifi_trans_context_st *ctx, liver_send_fn fn);
int wifi_trans_register_liver_ready(wifi_trans_context_st *ctx, liver_ready_fn fn);
unsigned int wifi_trans_get_trigger_id(wifi_trans_context_st *ctx);
int wifi_trans_trigger(wifi_trans_context_st *ctx);

// Start-up (the service entry): registers "action image_trans", then its
// commands 81 and 73, and sets the live-stream hooks of the core.
int action_image_trans_register(void);

// Run by the action's run operation.
int image_trans_camera_init(int id);
int image_trans_liver_init(void);

// The liver functions the bridge calls.
int image_trans_get_head_info(midliver_header_t *out);
int image_trans_send_frame(uint8_t *buf, unsigned int capacity);
int image_trans_ready(void);
// The next frame the encoder makes is a key frame (a viewer joins).
void image_trans_request_key_frame(void);
void image_trans_frame_encode_init(void);
void image_trans_frame_encode_exit(void);

// Makes `cam` the live-view camera without starting it (tests).
struct camera_device_t;
void image_trans_camera_set(camera_device_t *cam);

// Commands 73 and 81.
int image_trans_resolution_set(int width, int height);
int action_image_trans_camera_switch(int id);

// The encoder counts as active while its context is set.
bool image_trans_active(void);

// Copies an encoded frame into a stream source's buffer: nothing when its
// first piece does not fit, the second piece cut at the buffer's end.
// Returns the byte count.
struct frm_out_info;
int image_trans_copy_frame(const frm_out_info *frame, uint8_t *buf, unsigned int capacity);

// Bitrate of the live view for a destination size (height already
// rounded up to a multiple of 16).
int image_trans_bitrate(int width, int aligned_height);
// Whether the H.264 encoder takes this live size (checked in 64 bits).
bool image_trans_size_encodable(int64_t width, int64_t height);
// Stores the stream header of the configured size with the live server,
// from an encoder object made for the purpose (nothing runs).
void image_trans_probe_header(void);

#endif
