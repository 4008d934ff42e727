// Recorder stand-in on libx264 and libswscale (see qv_recorder.h).
//
// Two threads of its own: the reader takes each written frame, scales it
// into one of four pictures held here and releases the caller's frame
// (event 36); the encoder encodes the pictures in order and calls back with
// each packet. Stop lets both drain what was written, then joins them.
#include "platform/qv_recorder.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

extern "C" {
#include <x264.h>
}

#include "platform/phys_mem.h"
#include "scale.h"

namespace {

// Turns written frames into H.264 packets through a fixed set of pictures whose indices circulate:
// free_pictures, the reader, full_pictures, the encoder and back. A picture in neither queue
// belongs to the thread that took it, so scaling and encoding run without the lock. A key frame
// request travels with its frame from force_next through Input and Picture to the encoder. PCM
// bypasses both threads and is passed on in the caller's own call. The order is create, set the
// notify callback, init, start, write, stop, destroy.
constexpr int kPictures = 4;   // pictures between the reader and the encoder
constexpr size_t kInputs = 4;  // frames written and not yet read
// Must exceed the number of frames x264 can hold back, or a time would be overwritten before its
// packet comes out.
constexpr int kPtsRing = 64;

// Copies the frame's description, not its pixels: the caller's memory must stay untouched until
// the release event.
struct Input {
    QvInputFrame frame;
    bool force_key;
};

struct Picture {
    platform::Yuv420 yuv;
    int64_t pts = 0;
    bool force_key = false;
};

}  // namespace

struct QvRecorder {
    QvVideoConfig video{};
    QvAudioConfig audio{};
    bool have_video = false;
    bool have_audio = false;
    QvDataCallbacks callbacks{};
    QvNotifyCallback notify = nullptr;
    void *notify_user = nullptr;

    x264_t *x264 = nullptr;
    x264_param_t param{};
    // SPS and PPS; QvEncoderGetExtradata gives out a pointer into this buffer, so it must not
    // change after init.
    std::vector<uint8_t> header;
    platform::Scaler scaler;  // reader thread only
    int key_interval = 30;
    int read_delay_ms = 0;  // test knob: the engine holds each frame this long
    int64_t since_key = 0;  // encoder thread only
    // Counts the pictures given to x264; it serves as their timestamp and as the index into
    // pts_ring.
    uint32_t encoded = 0;
    int64_t pts_ring[kPtsRing] = {};

    std::mutex lock;
    // Shared by writers, reader and encoder, which wait for different conditions; hence
    // notify_all, as notify_one could wake the wrong one.
    std::condition_variable changed;
    std::deque<Input> inputs;
    Picture pictures[kPictures];
    std::deque<int> free_pictures;
    std::deque<int> full_pictures;
    bool force_next = false;
    bool initialised = false;
    bool started = false;
    bool stopping = false;
    bool reader_done = false;
    std::thread reader;
    std::thread encoder;
};

namespace {

// On failure r->x264 may already be open; QvEncoderInit closes it.
bool open_x264(QvRecorder *r) {
    const QvVideoConfig &v = r->video;
    x264_param_t &p = r->param;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") != 0) return false;
    p.i_log_level = X264_LOG_ERROR;
    p.i_threads = 1;
    p.i_width = v.width;
    p.i_height = v.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = (uint32_t)v.frame_rate;
    p.i_fps_den = 1;
    // One tick is one frame, so timestamps are plain frame counts.
    p.i_timebase_num = 1;
    p.i_timebase_den = (uint32_t)v.frame_rate;
    p.b_vfr_input = 0;
    p.i_bframe = 0;
    p.i_keyint_max = X264_KEYINT_MAX_INFINITE;  // key frames are placed here
    p.i_keyint_min = 1;
    // Keeps x264 from adding key frames of its own at scene changes, which would upset the count
    // in encode_picture.
    p.i_scenecut_threshold = 0;
    // Packets carry no SPS/PPS, so the headers are collected once below.
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    // x264 takes kbit/s: 4000000 becomes 4000, and anything under 1000 bit/s becomes 1 rather than
    // 0.
    p.rc.i_bitrate = v.bitrate / 1000 > 0 ? v.bitrate / 1000 : 1;
    p.rc.i_vbv_max_bitrate = p.rc.i_bitrate;
    // A buffer of one second at the target rate.
    p.rc.i_vbv_buffer_size = p.rc.i_bitrate;
    if (x264_param_apply_profile(&p, "baseline") != 0) return false;
    r->x264 = x264_encoder_open(&p);
    if (r->x264 == nullptr) return false;
    x264_nal_t *nals = nullptr;
    int nnal = 0;
    if (x264_encoder_headers(r->x264, &nals, &nnal) < 0) return false;
    r->header.clear();
    for (int i = 0; i < nnal; i++) {
        // x264 also returns an SEI unit here, which is left out. The bytes are copied because x264
        // reuses its own buffer.
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS)
            r->header.insert(r->header.end(), nals[i].p_payload,
                             nals[i].p_payload + nals[i].i_payload);
    }
    return !r->header.empty();
}

// Bytes of one chroma plane: 960 * 540 = 518400 for a 1920x1080 source.
size_t chroma_size(const QvVideoConfig &v) {
    return (size_t)((v.src_width + 1) / 2) * ((v.src_height + 1) / 2);
}

// The frame's three planes, or false when its memory cannot be reached.
bool frame_planes(const QvRecorder *r, const QvInputFrame &f, const uint8_t *planes[3]) {
    const QvVideoConfig &v = r->video;
    size_t ysize = (size_t)v.src_width * v.src_height;
    size_t csize = chroma_size(v);
    if (v.phy_buf) {
        planes[0] = static_cast<const uint8_t *>(phys_mem_to_virt(f.phy_y, ysize));
        // U and V are looked up as one range, since V must follow U without a gap.
        planes[1] = static_cast<const uint8_t *>(phys_mem_to_virt(f.phy_c, 2 * csize));
    } else {
        // For 1920x1080 this asks for 2073600 + 2 * 518400 = 3110400 bytes.
        if (f.data == nullptr || f.length < ysize + 2 * csize) return false;
        planes[0] = f.data;
        planes[1] = f.data + ysize;
    }
    if (planes[0] == nullptr || planes[1] == nullptr) return false;
    planes[2] = planes[1] + csize;
    return true;
}

void reader_loop(QvRecorder *r) {
    const QvVideoConfig &v = r->video;
    for (;;) {
        std::unique_lock<std::mutex> g(r->lock);
        // Taking a frame needs a free picture too. When stopping, the loop still reads whatever is
        // queued before it ends.
        r->changed.wait(g, [r] {
            return (!r->inputs.empty() && !r->free_pictures.empty()) ||
                   (r->stopping && r->inputs.empty());
        });
        if (r->inputs.empty()) break;  // stopping, everything read
        Input in = r->inputs.front();
        r->inputs.pop_front();
        int pic = r->free_pictures.front();
        r->free_pictures.pop_front();
        g.unlock();

        if (r->read_delay_ms > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(r->read_delay_ms));
        Picture &p = r->pictures[pic];
        const uint8_t *planes[3];
        // The planes are looked up again because the block may have been freed since the write was
        // accepted.
        bool ok = frame_planes(r, in.frame, planes) &&
                  platform::scale_yuv420(planes[0], planes[1], planes[2], v.src_width, v.src_height,
                                         v.src_width, p.yuv, r->scaler);
        p.pts = in.frame.pts;
        p.force_key = in.force_key;
        // Sent for dropped frames as well, so the caller gets its memory back either way. It runs
        // on this thread without the lock; a callback that waits for room in the input queue would
        // wait for this very thread.
        if (r->notify != nullptr) r->notify(r->notify_user, QV_EVENT_FRAME_RELEASED, in.frame.id);

        g.lock();
        if (ok) {
            r->full_pictures.push_back(pic);
        } else {
            printf("%s:frame %u cannot be read, dropped\n", "QvEncoderReader", in.frame.id);
            r->free_pictures.push_back(pic);
            r->force_next = true;  // the next frame must not refer to a lost one
        }
        // Wakes the encoder for the new picture and writers waiting for room in inputs.
        r->changed.notify_all();
    }
    std::lock_guard<std::mutex> g(r->lock);
    // Set after the last picture is queued, so the encoder can take an empty queue as the end; the
    // notify wakes it if it is already waiting.
    r->reader_done = true;
    r->changed.notify_all();
}

void encode_picture(QvRecorder *r, Picture &p) {
    x264_picture_t pic;
    x264_picture_init(&pic);
    pic.img.i_csp = X264_CSP_I420;
    pic.img.i_plane = 3;
    pic.img.plane[0] = p.yuv.y.data();
    pic.img.plane[1] = p.yuv.u.data();
    pic.img.plane[2] = p.yuv.v.data();
    pic.img.i_stride[0] = p.yuv.width;
    pic.img.i_stride[1] = (p.yuv.width + 1) / 2;
    pic.img.i_stride[2] = (p.yuv.width + 1) / 2;
    // With an interval of 30, frame 0 is a key frame and leaves since_key at 1; it reaches 30
    // after frame 29, so frame 30 is the next. A forced key frame restarts the count.
    if (p.force_key || r->since_key >= r->key_interval || r->encoded == 0) {
        pic.i_type = X264_TYPE_IDR;
        r->since_key = 0;
    }
    r->since_key++;
    pic.i_pts = r->encoded;
    // x264 sees the frame count while the caller's milliseconds wait in the ring: frame 70 uses
    // slot 70 % 64 = 6.
    r->pts_ring[r->encoded % kPtsRing] = p.pts;
    r->encoded++;
    x264_nal_t *nals = nullptr;
    int nnal = 0;
    x264_picture_t out;
    int size = x264_encoder_encode(r->x264, &nals, &nnal, &pic, &out);
    // Zero means x264 gave no output for this call; neither case calls back.
    if (size <= 0) {
        if (size < 0) printf("%s:x264 encode error\n", "QvEncoderEncoder");
        return;
    }
    QvPacket pkt{};
    // x264 places the payloads of one call back to back, so the first pointer and the total size
    // cover the whole access unit.
    pkt.data = nals[0].p_payload;
    pkt.length = (uint32_t)size;
    // Looked up by the timestamp of the picture that came out, not of the one just put in.
    pkt.pts = r->pts_ring[out.i_pts % kPtsRing];
    pkt.flags = out.b_keyframe ? QV_PACKET_FLAG_KEY : 0;
    pkt.frame_index = (uint32_t)out.i_pts;
    pkt.stream_type = 0;
    // Runs on the encoder thread without the lock. The data lies in x264's buffer, which the next
    // encode reuses, so the callback must copy what it keeps.
    if (r->callbacks.video != nullptr) r->callbacks.video(r->callbacks.user, &pkt);
}

void encoder_loop(QvRecorder *r) {
    for (;;) {
        std::unique_lock<std::mutex> g(r->lock);
        // The wait also ends on reader_done, but the queue is tested first, so pictures still
        // queued are encoded before the thread leaves.
        r->changed.wait(g, [r] { return !r->full_pictures.empty() || r->reader_done; });
        if (r->full_pictures.empty()) break;  // the reader has ended and all is encoded
        int pic = r->full_pictures.front();
        r->full_pictures.pop_front();
        g.unlock();
        encode_picture(r, r->pictures[pic]);
        g.lock();
        r->free_pictures.push_back(pic);
        // The reader may be waiting for this picture to become free.
        r->changed.notify_all();
    }
}

}  // namespace

extern "C" {

QvRecorder *QvEncoderCreate(void) {
    return new (std::nothrow) QvRecorder();
}

int QvEncoderSetNotifyCallback(QvRecorder *r, QvNotifyCallback cb, void *user) {
    // Refused once started, because the reader thread reads the callback without the lock.
    if (r == nullptr || r->started) return -1;
    r->notify = cb;
    r->notify_user = user;
    return 0;
}

int QvEncoderInit(QvRecorder *r, const QvVideoConfig *video, const QvAudioConfig *audio,
                  const QvDataCallbacks *callbacks) {
    if (r == nullptr || r->initialised || (video == nullptr && audio == nullptr) ||
        callbacks == nullptr)
        return -1;
    if (video != nullptr) {
        const QvVideoConfig &v = *video;
        // Even sizes are required because 4:2:0 chroma halves both directions.
        if (v.codec != QV_CODEC_H264 || v.frame_rate <= 0 || v.frame_rate > 240 || v.bitrate <= 0 ||
            v.width < 16 || v.height < 16 || v.width > 4096 || v.height > 4096 ||
            (v.width % 2) != 0 || (v.height % 2) != 0 || v.src_width < 16 || v.src_height < 16 ||
            v.src_width > 4096 || v.src_height > 4096 || (v.src_width % 2) != 0 ||
            (v.src_height % 2) != 0) {
            printf("%s:unsupported video configuration\n", "QvEncoderInit");
            return -1;
        }
        r->video = v;
        r->have_video = true;
        // One key frame for each second's worth of frames: at 25 frames/s, every 25th.
        r->key_interval = v.frame_rate;
        // Tests make the engine slow to read (and so to release) each frame.
        const char *delay = getenv("DRONE_QV_READ_DELAY_MS");
        r->read_delay_ms = delay != nullptr ? atoi(delay) : 0;
        if (!open_x264(r)) {
            printf("%s:x264 cannot be opened\n", "QvEncoderInit");
            if (r->x264 != nullptr) x264_encoder_close(r->x264);
            // Cleared so that QvEncoderDestory does not close the encoder a second time.
            r->x264 = nullptr;
            return -1;
        }
        for (int i = 0; i < kPictures; i++) {
            r->pictures[i].yuv.resize(v.width, v.height);
            r->free_pictures.push_back(i);
        }
    }
    if (audio != nullptr) {
        r->audio = *audio;
        r->have_audio = true;
    }
    r->callbacks = *callbacks;
    r->initialised = true;
    return 0;
}

// Works once per recorder: started stays set after a stop, so a second start is refused. Without
// video no threads are made.
int QvEncoderStart(QvRecorder *r) {
    if (r == nullptr || !r->initialised || r->started) return -1;
    r->started = true;
    if (r->have_video) {
        r->reader = std::thread(reader_loop, r);
        r->encoder = std::thread(encoder_loop, r);
    }
    return 0;
}

int QvEncoderGetExtradata(QvRecorder *r, uint8_t **data, int32_t *len) {
    // The header is empty without a video configuration, which gives -1.
    if (r == nullptr || data == nullptr || len == nullptr || r->header.empty()) return -1;
    *data = r->header.data();
    *len = (int32_t)r->header.size();
    return 0;
}

int QvEncoderWriteYUVdata(QvRecorder *r, const QvInputFrame *frame) {
    if (r == nullptr || frame == nullptr || !r->have_video) return -1;
    const uint8_t *planes[3];
    // Checked before queuing, so a refused frame returns -2 at once and no release event follows.
    if (!frame_planes(r, *frame, planes)) {
        printf("%s:frame memory cannot be reached (0x%08x/0x%08x)\n", "QvEncoderWriteYUVdata",
               frame->phy_y, frame->phy_c);
        return -2;
    }
    std::unique_lock<std::mutex> g(r->lock);
    // Holds the caller back while the queue is full; a stop ends the wait, and the frame is then
    // refused with -1.
    r->changed.wait(g, [r] { return r->inputs.size() < kInputs || !r->started || r->stopping; });
    if (!r->started || r->stopping) return -1;
    // The key request goes with this frame and is cleared, so it applies once.
    r->inputs.push_back(Input{*frame, r->force_next});
    r->force_next = false;
    r->changed.notify_all();
    return 0;
}

int QvEncoderWritePCMdata(QvRecorder *r, const uint8_t *data, int32_t len, int64_t pts) {
    if (r == nullptr || data == nullptr || len <= 0 || !r->have_audio || !r->started ||
        r->callbacks.audio == nullptr)
        return -1;
    {
        // The lock is dropped before the callback, which may then call functions that take it.
        std::lock_guard<std::mutex> g(r->lock);
        if (r->stopping) return -1;
    }
    QvPacket pkt{};
    pkt.data = const_cast<uint8_t *>(data);
    pkt.length = (uint32_t)len;
    pkt.pts = pts;
    pkt.flags = QV_PACKET_FLAG_KEY;
    pkt.stream_type = 1;
    // Called on the caller's thread before this function returns, so the data is not copied.
    r->callbacks.audio(r->callbacks.user, &pkt);
    return 0;
}

int QvEncoderSetParamete(QvRecorder *r, int param, int32_t value) {
    if (r == nullptr) return -1;
    std::lock_guard<std::mutex> g(r->lock);
    switch (param) {
        case QV_PARAM_FRAME_RATE:
            if (value <= 0 || value > 240) return -1;
            r->video.frame_rate = value;
            return 0;
        case QV_PARAM_FORCE_KEY_FRAME:
            // A zero value withdraws a request no frame has taken yet.
            r->force_next = value != 0;
            return 0;
        default:
            return -1;
    }
}

// Must not be called from the notify or video callback: the thread would have to join itself.
// Returns 0 when nothing was started.
int QvEncoderStop(QvRecorder *r) {
    if (r == nullptr) return -1;
    {
        // Released before the joins, since both threads need the lock to finish.
        std::lock_guard<std::mutex> g(r->lock);
        if (!r->started || r->stopping) return 0;
        r->stopping = true;
        r->changed.notify_all();
    }
    if (r->reader.joinable()) r->reader.join();
    if (r->encoder.joinable()) r->encoder.join();
    return 0;
}

int QvEncoderDestory(QvRecorder *r) {
    if (r == nullptr) return -1;
    // Must come first: the encoder thread uses x264 until it is joined.
    QvEncoderStop(r);
    if (r->x264 != nullptr) x264_encoder_close(r->x264);
    delete r;
    return 0;
}

}  // extern "C"
