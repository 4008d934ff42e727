// midLiver: the thin layer between the RTSP live server and the live-view
// encoder. The server runs in a thread of its own (GStreamer's RTSP server
// on a private GMainContext) and offers one session, "H264VideoSMS", with
// one H.264 video stream fed by a push-driven `H264DeviceSource`.
//
// The encoder side registers a status callback and a frame reader before
// any client connects. The source reports its life through the status
// callback (7: created, 6: last one destroyed, 104: wants the next frame);
// the encoder answers a 104 by calling midLiverTrigger() once a frame is
// ready, and the source then pulls it with the frame reader.
#ifndef SKYRELAY_MEDIA_RTSP_MIDLIVER_H
#define SKYRELAY_MEDIA_RTSP_MIDLIVER_H

#include <stdint.h>

// Source types of the registry; only H.264 has a source in this system.
#define MIDLIVER_TYPE_JPEG 1
#define MIDLIVER_TYPE_VJPEG 2
#define MIDLIVER_TYPE_4 4
#define MIDLIVER_TYPE_H264 8

// Status codes carried in the first word of the status record.
#define MIDLIVER_STATUS_H264_QUIT 6
#define MIDLIVER_STATUS_H264_START 7
// The stream header only (for a session description); the encoder stays
// stopped.
#define MIDLIVER_STATUS_H264_HEADER 8
// A viewer joins: the next frame should be a key frame.
#define MIDLIVER_STATUS_KEY_FRAME 9
#define MIDLIVER_STATUS_FRAME_REQ 104

#define MIDLIVER_RTSP_PORT 7070
#define MIDLIVER_SESSION_NAME "H264VideoSMS"
#define MIDLIVER_MAX_FRAME_SIZE 307200
#define MIDLIVER_RTP_PORT_BASE 6970
#define MIDLIVER_BANDWIDTH_KBPS 4096
#define MIDLIVER_RECLAIM_SECONDS 65

struct midliver_status_t {
    int code;
};

// Stream header {pointer, length}.
struct midliver_header_t {
    const uint8_t *data;
    int len;
};

typedef int (*midliver_status_cb_t)(midliver_status_t *status);
typedef int (*midliver_frame_reader_t)(uint8_t *buf, unsigned int capacity);

int midLiverRegisterStatusCb(midliver_status_cb_t cb);
int midLiverRegisterFrameReader(midliver_frame_reader_t reader, int type);
int midLiverRegisterHeader(void *slot1, void *slot2, int type);
int midLivergetTriggerId(int type);
// The only call that may come from another thread than the server's.
int midLiverTrigger(unsigned int trigger_id);
// Stores a copy of the header: the caller may free its buffer afterwards.
int midLiverSetStreamHeader(const midliver_header_t *header);
void midLiverRequestClose(void);
void midLiverClearClose(void);

// Starts the live server thread (once; later calls return 0).
int midLiverStart(void);

// Test hook: client session reclamation time, before midLiverStart().
void midLiverSetReclaimSeconds(unsigned int seconds);

#endif
