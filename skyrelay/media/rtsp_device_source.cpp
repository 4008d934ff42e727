// H264DeviceSource: a live GStreamer push source whose frames come from the
// live-view encoder through the midLiver registry.
//
// A frame request (create) tells the encoder side that it wants a frame
// (status 104) and sleeps until the encoder fires the event trigger
// (midLiverTrigger), then pulls the frame with the registered reader. After
// the start, a joining viewer (PLAY) or a lost frame, frames are held back
// until a key frame comes: the encoder is asked for one, and it goes out with
// the stream header (SPS and PPS) in front, in one buffer, so that every
// viewer starts on a picture it can decode. Before the encoder runs, the
// header goes out alone for the session description. The
// element's start and stop are the source's creation and destruction: the
// first start makes the encoder run, the last stop makes it quit.
#include "rtsp_device_source.h"

#include <gst/base/gstpushsrc.h>
#include <gst/gst.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/deadline.h"
#include "common/mutex_guard.h"

namespace {

struct H264DeviceSource {
    GstPushSrc parent;
    midliver_status_cb_t status_cb;
    midliver_frame_reader_t reader;
    void *header_slot1;
    void *header_slot2;
    midliver_status_t status;
    bool requested;  // a 104 is out and its trigger has not come yet
    bool triggered;  // the trigger came; the frame waits to be read
    bool flushing;
    bool want_key;     // frames are held back until a key frame comes
    uint8_t *pending;  // header to put in front of that key frame
    int pending_len;
};

struct H264DeviceSourceClass {
    GstPushSrcClass parent_class;
};

#define MAX_LIVE_SOURCES 8

// Class-wide state, guarded by s_lock. s_cond wakes sources waiting for
// their trigger.
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t s_cond;
bool s_cond_ready;
int s_reference_count;
bool s_encoding;  // the encoder was asked to run
unsigned int s_trigger_id;
unsigned int s_last_trigger_mask = 1;
H264DeviceSource *s_live[MAX_LIVE_SOURCES];
int s_live_count;

// Event trigger ids are single bits, handed out from the top bit down.
unsigned int next_trigger_mask() {
    s_last_trigger_mask >>= 1;
    if (s_last_trigger_mask == 0) s_last_trigger_mask = 0x80000000u;
    return s_last_trigger_mask;
}

H264DeviceSource *current_source() {
    return s_live_count > 0 ? s_live[s_live_count - 1] : nullptr;
}

void timed_wait(int ms) {
    const struct timespec ts = common::deadline_in_ms(ms);
    pthread_cond_timedwait(&s_cond, &s_lock, &ts);
}

void print_header(const uint8_t *data, int len) {
    std::string text;
    char num[32];
    snprintf(num, sizeof num, "data size 0x%x\n", (unsigned)len);
    text += num;
    for (int i = 0; i < len; i++) {
        snprintf(num, sizeof num, "0x%x ", data[i]);
        text += num;
    }
    printf("%s\n", text.c_str());
    fflush(stdout);
}

GstStaticPadTemplate s_src_template = GST_STATIC_PAD_TEMPLATE(
    "src", GST_PAD_SRC, GST_PAD_ALWAYS,
    GST_STATIC_CAPS("video/x-h264, stream-format=(string)byte-stream, alignment=(string)au"));

}  // namespace

G_DEFINE_TYPE(H264DeviceSource, h264_device_source, GST_TYPE_PUSH_SRC)

static gboolean h264_device_source_start(GstBaseSrc *base) {
    H264DeviceSource *self = (H264DeviceSource *)base;
    fprintf(stderr, "############H264DeviceSource::referenceCount############\n");
    self->status_cb = midliver_status_cb();
    self->status.code = MIDLIVER_STATUS_H264_HEADER;

    {
        common::MutexGuard guard(s_lock);
        if (s_reference_count == 0) {
            printf("get h264 frame ok\n");
            fflush(stdout);
        }
        self->reader = midliver_h264_reader();
        midliver_h264_header_slots(&self->header_slot1, &self->header_slot2);
        s_reference_count++;
        if (s_trigger_id == 0) {
            s_trigger_id = next_trigger_mask();
            fprintf(stderr, "eventTriggerId 0x%x\n", s_trigger_id);
        }
        if (s_live_count < MAX_LIVE_SOURCES) s_live[s_live_count++] = self;
        self->requested = false;
        self->triggered = false;
        self->flushing = false;
        self->want_key = true;
    }

    // The encoder side stores the stream header; it starts encoding only
    // when a session plays.
    if (self->status_cb) self->status_cb(&self->status);

    uint8_t *hdr = nullptr;
    int hdr_len = 0;
    bool have = midliver_stored_header_dup(&hdr, &hdr_len);
    common::MutexGuard guard(s_lock);
    free(self->pending);
    self->pending = have ? hdr : nullptr;
    self->pending_len = have ? hdr_len : 0;
    return TRUE;
}

static gboolean h264_device_source_stop(GstBaseSrc *base) {
    H264DeviceSource *self = (H264DeviceSource *)base;
    bool last;
    {
        common::MutexGuard guard(s_lock);
        s_reference_count--;
        last = s_reference_count == 0;
        for (int i = 0; i < s_live_count; i++) {
            if (s_live[i] == self) {
                memmove(&s_live[i], &s_live[i + 1],
                        sizeof(s_live[0]) * (size_t)(s_live_count - i - 1));
                s_live_count--;
                break;
            }
        }
    }

    if (last) {
        // The media has stopped: no session of it plays any more.
        midliver_playing_clear();
        h264_device_source_encoder_stop();
        common::MutexGuard guard(s_lock);
        s_trigger_id = 0;
    }
    midLiverClearClose();
    {
        common::MutexGuard guard(s_lock);
        free(self->pending);
        self->pending = nullptr;
        self->pending_len = 0;
        self->requested = false;
        self->triggered = false;
    }
    fprintf(stderr, "--------H264referenceCount--------::\n");
    return TRUE;
}

static gboolean h264_device_source_unlock(GstBaseSrc *base) {
    H264DeviceSource *self = (H264DeviceSource *)base;
    common::MutexGuard guard(s_lock);
    self->flushing = true;
    pthread_cond_broadcast(&s_cond);
    return TRUE;
}

static gboolean h264_device_source_unlock_stop(GstBaseSrc *base) {
    H264DeviceSource *self = (H264DeviceSource *)base;
    common::MutexGuard guard(s_lock);
    self->flushing = false;
    return TRUE;
}

// Reads the frame the trigger announced into a new buffer (null when the
// reader delivered nothing). Called without s_lock.
static GstBuffer *read_frame(midliver_frame_reader_t reader) {
    GstBuffer *buf = gst_buffer_new_allocate(nullptr, MIDLIVER_MAX_FRAME_SIZE, nullptr);
    GstMapInfo map;
    if (!buf || !gst_buffer_map(buf, &map, GST_MAP_WRITE)) {
        if (buf) gst_buffer_unref(buf);
        return nullptr;
    }
    int n = reader ? reader(map.data, MIDLIVER_MAX_FRAME_SIZE) : 0;
    gst_buffer_unmap(buf, &map);
    if (n <= 0 || n > MIDLIVER_MAX_FRAME_SIZE) {
        gst_buffer_unref(buf);
        return nullptr;
    }
    gst_buffer_set_size(buf, n);
    return buf;
}

// The steps of create, each entered with s_lock held through `guard`.

// Flushing: a frame already announced is still taken, so that the encoder
// is never left waiting for its hand-over.
static GstFlowReturn take_flush(H264DeviceSource *self, common::MutexGuard &guard) {
    bool announced = self->triggered;
    midliver_frame_reader_t reader = self->reader;
    self->triggered = false;
    self->requested = false;
    guard.unlock();
    if (announced) {
        GstBuffer *drop = read_frame(reader);
        if (drop) gst_buffer_unref(drop);
    }
    return GST_FLOW_FLUSHING;
}

// Before the encoder runs, the stream header queued at the start goes out
// alone: the session description is made from it.
static GstFlowReturn take_header(H264DeviceSource *self, GstBuffer **out,
                                 common::MutexGuard &guard) {
    uint8_t *hdr = self->pending;
    int len = self->pending_len;
    self->pending = nullptr;
    self->pending_len = 0;
    guard.unlock();
    print_header(hdr, len);
    if (len > MIDLIVER_MAX_FRAME_SIZE) len = MIDLIVER_MAX_FRAME_SIZE;
    *out = gst_buffer_new_memdup(hdr, (gsize)len);
    free(hdr);
    return GST_FLOW_OK;
}

// Whether an Annex B frame holds an IDR slice (NAL type 5).
static bool holds_idr(const uint8_t *d, size_t n) {
    for (size_t i = 0; i + 3 < n; i++) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            if ((d[i + 3] & 0x1f) == 5) return true;
            i += 2;
        }
    }
    return false;
}

// Asks the encoder side for a key frame (called without s_lock).
static void request_key_frame(midliver_status_cb_t cb) {
    midliver_status_t req = {MIDLIVER_STATUS_KEY_FRAME};
    if (cb) cb(&req);
}

// A frame while this source waits for a key frame: a key frame gets the
// pending stream header in front and goes out; any other frame is dropped
// (null). Called without s_lock.
static GstBuffer *key_frame_or_drop(H264DeviceSource *self, GstBuffer *buf) {
    GstMapInfo map;
    bool key = false;
    if (gst_buffer_map(buf, &map, GST_MAP_READ)) {
        key = holds_idr(map.data, map.size);
        gst_buffer_unmap(buf, &map);
    }
    if (!key) {
        gst_buffer_unref(buf);
        return nullptr;
    }
    uint8_t *hdr;
    int len;
    {
        common::MutexGuard guard(s_lock);
        hdr = self->pending;
        len = self->pending_len;
        self->pending = nullptr;
        self->pending_len = 0;
        self->want_key = false;
    }
    if (hdr) {
        print_header(hdr, len);
        if (len > MIDLIVER_MAX_FRAME_SIZE) len = MIDLIVER_MAX_FRAME_SIZE;
        gst_buffer_prepend_memory(buf, gst_memory_new_wrapped((GstMemoryFlags)0, hdr, (gsize)len, 0,
                                                              (gsize)len, hdr, free));
    }
    return buf;
}

// Asks the encoder side for a frame (outside the lock); returns locked.
static void request_frame(H264DeviceSource *self, common::MutexGuard &guard) {
    self->requested = true;
    midliver_status_cb_t cb = self->status_cb;
    guard.unlock();
    midliver_status_t req = {MIDLIVER_STATUS_FRAME_REQ};
    if (cb) cb(&req);
    guard.lock();
}

// A close was requested: end the stream, handing the announced frame back.
static GstFlowReturn take_close(H264DeviceSource *self, common::MutexGuard &guard) {
    midliver_frame_reader_t reader = self->reader;
    guard.unlock();
    printf("midLiver close\n");
    fflush(stdout);
    midliver_close_all_async();
    GstBuffer *drop = read_frame(reader);
    if (drop) gst_buffer_unref(drop);
    return GST_FLOW_EOS;
}

static GstFlowReturn h264_device_source_create(GstPushSrc *push, GstBuffer **out) {
    H264DeviceSource *self = (H264DeviceSource *)push;
    common::MutexGuard guard(s_lock);
    if (s_reference_count == 0) {
        guard.unlock();
        printf("doGetNextFrame err\n");
        fflush(stdout);
        return GST_FLOW_EOS;
    }
    for (;;) {
        if (self->flushing) return take_flush(self, guard);
        if (self->pending && !self->triggered && !s_encoding) return take_header(self, out, guard);
        if (!self->requested && !self->triggered) {
            request_frame(self, guard);
            continue;
        }
        if (!self->triggered) {
            timed_wait(200);
            continue;
        }
        // Delivery: the encoder has a frame for us.
        self->triggered = false;
        self->requested = false;
        if (midliver_close_requested()) return take_close(self, guard);
        midliver_frame_reader_t reader = self->reader;
        midliver_status_cb_t cb = self->status_cb;
        bool want_key = self->want_key;
        guard.unlock();
        GstBuffer *buf = read_frame(reader);
        if (buf && !want_key) {
            // A viewer may have joined while the frame was read.
            common::MutexGuard again(s_lock);
            want_key = self->want_key;
        }
        if (buf && want_key) buf = key_frame_or_drop(self, buf);
        if (buf) {
            *out = buf;
            return GST_FLOW_OK;
        }
        if (!want_key) {
            // A lost frame: the next ones may refer to it, so wait for a
            // key frame with the header in front.
            uint8_t *hdr = nullptr;
            int len = 0;
            bool have = midliver_stored_header_dup(&hdr, &len);
            guard.lock();
            if (have && !self->pending) {
                self->pending = hdr;
                self->pending_len = len;
                hdr = nullptr;
            }
            self->want_key = true;
            guard.unlock();
            free(hdr);
            request_key_frame(cb);
        }
        guard.lock();
    }
}

static void h264_device_source_finalize(GObject *obj) {
    H264DeviceSource *self = (H264DeviceSource *)obj;
    free(self->pending);
    self->pending = nullptr;
    G_OBJECT_CLASS(h264_device_source_parent_class)->finalize(obj);
}

static void h264_device_source_class_init(H264DeviceSourceClass *klass) {
    GObjectClass *gobject_class = G_OBJECT_CLASS(klass);
    GstElementClass *element_class = GST_ELEMENT_CLASS(klass);
    GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS(klass);
    GstPushSrcClass *push_class = GST_PUSH_SRC_CLASS(klass);

    gobject_class->finalize = h264_device_source_finalize;
    gst_element_class_add_static_pad_template(element_class, &s_src_template);
    gst_element_class_set_static_metadata(element_class, "H264DeviceSource", "Source/Video",
                                          "Live-view H.264 frames of the on-board encoder",
                                          "Skyrelay");
    base_class->start = h264_device_source_start;
    base_class->stop = h264_device_source_stop;
    base_class->unlock = h264_device_source_unlock;
    base_class->unlock_stop = h264_device_source_unlock_stop;
    push_class->create = h264_device_source_create;
}

static void h264_device_source_init(H264DeviceSource *self) {
    gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
    gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
    gst_base_src_set_do_timestamp(GST_BASE_SRC(self), TRUE);
}

bool h264_device_source_register(void) {
    {
        common::MutexGuard guard(s_lock);
        if (!s_cond_ready) {
            pthread_condattr_t attr;
            pthread_condattr_init(&attr);
            pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
            pthread_cond_init(&s_cond, &attr);
            pthread_condattr_destroy(&attr);
            s_cond_ready = true;
        }
    }
    return gst_element_register(nullptr, "h264devicesource", GST_RANK_NONE,
                                h264_device_source_get_type()) == TRUE;
}

unsigned int h264_device_source_trigger_id(void) {
    common::MutexGuard guard(s_lock);
    return s_trigger_id;
}

int h264_device_source_reference_count(void) {
    common::MutexGuard guard(s_lock);
    return s_reference_count;
}

bool h264_device_source_trigger(unsigned int trigger_id) {
    common::MutexGuard guard(s_lock);
    H264DeviceSource *src = current_source();
    bool fired = trigger_id != 0 && trigger_id == s_trigger_id && src != nullptr;
    if (fired) {
        src->triggered = true;
        pthread_cond_broadcast(&s_cond);
    }
    return fired;
}

void h264_device_source_queue_header(void) {
    uint8_t *hdr = nullptr;
    int len = 0;
    if (!midliver_stored_header_dup(&hdr, &len)) return;
    {
        common::MutexGuard guard(s_lock);
        H264DeviceSource *src = current_source();
        if (src) {
            free(src->pending);
            src->pending = hdr;
            src->pending_len = len;
            src->want_key = true;
            hdr = nullptr;
        }
    }
    free(hdr);
    printf("get the h264header\n");
    fflush(stdout);
    request_key_frame(midliver_status_cb());
}

void h264_device_source_encoder_start(void) {
    {
        common::MutexGuard guard(s_lock);
        if (s_encoding || s_reference_count == 0) return;
        s_encoding = true;
        if (s_trigger_id == 0) s_trigger_id = next_trigger_mask();
    }
    midliver_status_cb_t cb = midliver_status_cb();
    midliver_status_t start = {MIDLIVER_STATUS_H264_START};
    if (cb) cb(&start);
    {
        // A frame asked for before the encoder ran is asked for again.
        common::MutexGuard guard(s_lock);
        for (int i = 0; i < s_live_count; i++) {
            if (!s_live[i]->triggered) s_live[i]->requested = false;
        }
        pthread_cond_broadcast(&s_cond);
    }
    h264_device_source_queue_header();
}

void h264_device_source_encoder_stop(void) {
    {
        common::MutexGuard guard(s_lock);
        if (!s_encoding) return;
        s_encoding = false;
    }
    midliver_status_cb_t cb = midliver_status_cb();
    midliver_status_t quit = {MIDLIVER_STATUS_H264_QUIT};
    if (cb) cb(&quit);
}
