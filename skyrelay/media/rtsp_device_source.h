// H264DeviceSource: the push-driven H.264 source of the live stream, a
// GStreamer source element ("h264devicesource") that the media pipeline of
// the RTSP server builds. Internal to the live server.
#ifndef SKYRELAY_MEDIA_RTSP_DEVICE_SOURCE_H
#define SKYRELAY_MEDIA_RTSP_DEVICE_SOURCE_H

#include <stdint.h>

#include "rtsp_midliver.h"

// Registers the element type with GStreamer (after gst_init).
bool h264_device_source_register(void);

// Class-wide state.
unsigned int h264_device_source_trigger_id(void);
int h264_device_source_reference_count(void);
// Fires the event trigger: wakes the current source's outstanding request.
bool h264_device_source_trigger(unsigned int trigger_id);
// A client starts playing: the stored header goes out again first.
void h264_device_source_queue_header(void);
// The encoder runs while at least one session plays: started on the first,
// stopped after the last.
void h264_device_source_encoder_start(void);
void h264_device_source_encoder_stop(void);

// What the source takes from the midLiver registry (rtsp_midliver.cpp).
midliver_status_cb_t midliver_status_cb(void);
midliver_frame_reader_t midliver_h264_reader(void);
void midliver_h264_header_slots(void **slot1, void **slot2);
// Copies the stored stream header into a new buffer (free it); false
// when none is stored.
bool midliver_stored_header_dup(uint8_t **data, int *len);
bool midliver_close_requested(void);
// Ends every session and client connection, from the server thread.
void midliver_close_all_async(void);
// Forgets the playing sessions (their media has stopped).
void midliver_playing_clear(void);

#endif
