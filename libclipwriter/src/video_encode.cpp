// Recording API and muxer thread (see clipwriter/video_encode.h).
//
// Threads: the caller's frame thread (video_encode_write_yuv, which waits for
// each frame's release), the recorder's threads (data callbacks and
// notifications) and the muxer thread. Packet records move between them only
// through the caller's queues; `pending` counts the records put ready and
// not yet taken, so that uninit can let the muxer thread write every one.
#include "clipwriter/video_encode.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <pthread.h>
#include <semaphore.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <platform/qv_recorder.h>

#include "clip_log.h"
#include "file_period.h"
#include "qmx_writer.h"

namespace {

// Counts the terminator, so a path has at most 127 characters.
constexpr size_t kPathSize = 128;
constexpr int32_t kDefaultAudioBuffer = 4096;

// The state of one recording, created by video_encode_init and deleted by destroy_context. Plain
// members noted with a thread are used by that thread alone while it runs; what several threads
// touch is atomic or under path_lock.
struct clip_context_t {
    QvRecorder *recorder = nullptr;
    // This and `writer` are both set while a file is open and both null otherwise.
    QmxMuxer *muxer = nullptr;
    QmxWriter *writer = nullptr;
    video_encode_video_config_t video{};
    video_encode_audio_config_t audio{};
    bool have_video = false;
    bool have_audio = false;
    video_encode_config_t cfg{};
    uint8_t *extradata = nullptr;
    int32_t extradata_len = 0;

    std::mutex path_lock;  // `path` is rewritten by the muxer thread at a switch
    char path[kPathSize] = {};

    std::atomic<int32_t> requested_duration{0};  // s; set by the frame thread
    int32_t current_duration = 0;                // s; muxer thread
    int64_t period_start = 0;                    // ms; frame thread
    // Milliseconds from the period's start to the latest frame; stored by the frame thread and
    // read by video_encode_get_encoding_time.
    std::atomic<int64_t> encoding_time{0};
    int64_t last_switch = 0;    // ms; muxer thread
    uint32_t file_packets = 0;  // packets written into the open file; muxer thread

    // Set by uninit once the recorder has stopped. It makes the data callbacks ignore packets,
    // ends the PCM retry loop and lets the muxer thread finish.
    std::atomic<bool> stop{false};
    std::atomic<int> pending{0};
    pthread_t muxer_thread{};
    bool muxer_started = false;
    // Starts at 1 and serves as a lock around exit_muxer.
    sem_t close_sem;
    // Starts at 0; recorder_notify posts it for each released frame and video_encode_write_yuv
    // waits on it.
    sem_t frame_released;
    bool sems = false;
};

// Null while there is no recording; the API functions test it first and refuse.
clip_context_t *g_clip = nullptr;
// Kept outside the context, so a hook can be registered before init and stays across recordings.
std::atomic<void (*)(const uint8_t *, uint32_t)> g_enc_hook{nullptr};

// The fallback of 30 serves recordings without video, since init refuses a video rate of 0 or
// less.
int32_t frame_rate(const clip_context_t *c) {
    return c->have_video && c->video.frame_rate > 0 ? c->video.frame_rate : 30;
}

// A null pkt asks about the device for header and trailer, where no packet is at hand. Without the
// callback the device counts as offline, and then no header, packet or trailer is written.
bool device_online(clip_context_t *c, video_encode_packet_t *pkt) {
    return c->cfg.device_online != nullptr && c->cfg.device_online(pkt) != 0;
}

// ---- muxer -------------------------------------------------------------

void log_media_info(const QmxMediaInfo &mi) {
    CLIP_LOGI(REC_TAG, "******************* mux mediainfo *****************************");
    CLIP_LOGI(REC_TAG, "videoNum %d", mi.video_num);
    CLIP_LOGI(REC_TAG, "audioNum %d", mi.audio_num);
    CLIP_LOGI(REC_TAG, "videoTYpe %d", mi.video_type);
    CLIP_LOGI(REC_TAG, "framerate %d", mi.frame_rate);
    CLIP_LOGI(REC_TAG, "width %d", mi.width);
    CLIP_LOGI(REC_TAG, "height %d", mi.height);
    CLIP_LOGI(REC_TAG, "****************************************************************");
}

// Describes the streams to the muxer. An unknown audio codec is logged and the file goes on
// without audio, while an unknown video codec makes the whole set-up fail.
bool media_info(clip_context_t *c, QmxMediaInfo &mi) {
    mi = QmxMediaInfo{};
    mi.video_num = c->have_video ? 1 : 0;
    if (c->have_audio) {
        if (c->audio.codec < 0 || c->audio.codec > 3) {
            CLIP_LOGE(REC_TAG, "unlown audio type(%d)", c->audio.codec);
        } else {
            mi.audio_num = 1;
            mi.audio_type = c->audio.codec;
            mi.channels = c->audio.channels;
            mi.bits_per_sample = c->audio.bits_per_sample;
            mi.sample_rate = c->audio.sample_rate;
            mi.samples_per_frame = 1024;
        }
    }
    if (c->have_video) {
        if (c->video.codec != VIDEO_ENCODE_CODEC_H264 &&
            c->video.codec != VIDEO_ENCODE_CODEC_MJPEG) {
            CLIP_LOGE(REC_TAG, "cannot suppot this video type");
            return false;
        }
        mi.video_type =
            c->video.codec == VIDEO_ENCODE_CODEC_H264 ? QMX_VIDEO_H264 : QMX_VIDEO_MJPEG;
        mi.width = c->video.width;
        mi.height = c->video.height;
        mi.frame_rate = c->video.frame_rate;
    }
    return true;
}

// Clean-up for a set-up that failed halfway: no trailer is written. The muxer is closed before the
// writer it was created over.
void drop_muxer(clip_context_t *c) {
    if (c->muxer != nullptr) c->muxer->ops->close(c->muxer);
    c->muxer = nullptr;
    if (c->writer != nullptr) {
        RWClose(c->writer);
        QmxWriterDestroy(c->writer);
    }
    c->writer = nullptr;
}

// Opens the file at c->path with its header.
int init_muxer(clip_context_t *c) {
    // Works on a copy, so path_lock is not held during file operations. A failure after the check
    // below leaves writer and muxer null again, which lets a later switch try anew.
    char path[kPathSize];
    {
        std::lock_guard<std::mutex> g(c->path_lock);
        memcpy(path, c->path, sizeof path);
    }
    if (path[0] == '\0' || c->writer != nullptr || c->muxer != nullptr) {
        CLIP_LOGE(REC_TAG, "url is empty, or stream or muxer has already created");
        return -1;
    }
    c->writer = QmxWriterCreat(path);
    if (c->writer == nullptr) {
        CLIP_LOGE(REC_TAG, "QmxWriterCreat() failed");
        return -1;
    }
    clip_writer_t *w = clip_writer(c->writer);
    w->mode = QMX_WRITER_FD;
    snprintf(w->file_path, kPathSize, "%s", path);
    if (RWOpen(c->writer) != 0) {
        QmxWriterDestroy(c->writer);
        c->writer = nullptr;
        return -1;
    }
    c->muxer = QmxMuxerCreate(c->writer, QMX_CONTAINER_MP4);
    if (c->muxer == nullptr) {
        CLIP_LOGE(REC_TAG, "QmxMuxerCreate failed");
        drop_muxer(c);
        return -1;
    }
    CLIP_LOGI(REC_TAG, "MuxerThread init ok");
    QmxMediaInfo mi;
    if (!media_info(c, mi)) {
        drop_muxer(c);
        return -1;
    }
    log_media_info(mi);
    const QmxMuxerOps *ops = c->muxer->ops;
    if (ops->set_media_info(c->muxer, &mi) != 0) {
        CLIP_LOGE(REC_TAG, "set media info failed");
        drop_muxer(c);
        return -1;
    }
    ops->control(c->muxer, QMX_CTRL_3, 0x80000);
    ops->control(c->muxer, QMX_CTRL_2, 1);
    CLIP_LOGI(REC_TAG, "extractDataLength %d", c->extradata_len);
    // The extradata is fetched once, in start_recorder, and kept for the whole recording because
    // each new file needs it again.
    if (c->extradata != nullptr && c->extradata_len > 0) {
        CLIP_LOGI(REC_TAG, "demo WriteExtraData");
        ops->write_extradata(c->muxer, c->extradata, c->extradata_len, 0);
    }
    CLIP_LOGI(REC_TAG, "write head");
    // With the device offline the header is skipped and the call still succeeds; only a failed
    // write is an error.
    if (device_online(c, nullptr) && ops->write_header(c->muxer) != 0) {
        CLIP_LOGE(REC_TAG, "write head failed");
        drop_muxer(c);
        return -1;
    }
    // video_encode_uninit takes a count of 0 as a file without content and removes it.
    c->file_packets = 0;
    return 0;
}

// Closes the open file (trailer first while the device is online).
int exit_muxer(clip_context_t *c) {
    // Collects failures without stopping, so muxer and writer are closed and null afterwards
    // whatever happened. With no file open this does nothing and returns 0.
    int rc = 0;
    // A signal can interrupt the wait. Going on without the semaphore would make the post below
    // raise its count to 2, and it would no longer exclude a second caller.
    while (sem_wait(&c->close_sem) != 0 && errno == EINTR) {
    }
    // The trailer goes out through the writer, so it must come before both closes.
    if (c->muxer != nullptr && device_online(c, nullptr) &&
        c->muxer->ops->write_trailer(c->muxer) != 0)
        rc = -1;
    CLIP_LOGI(REC_TAG, "QmxMuxerClose");
    if (c->muxer != nullptr) c->muxer->ops->close(c->muxer);
    c->muxer = nullptr;
    if (c->writer != nullptr) {
        if (RWClose(c->writer) != 0) rc = -1;
        QmxWriterDestroy(c->writer);
        c->writer = nullptr;
    }
    CLIP_LOGI(REC_TAG, "MuxerThread has finish!");
    sem_post(&c->close_sem);
    return rc;
}

// Runs on the muxer thread after each video packet, which is already in the current file. The
// packet that ends a period is therefore the last of the old file: with 60 s at 25 frames/s the
// limit is 60000 + 5000 / 25 = 60200 ms, so the frame at 60200 closes the file and the one at
// 60240 opens the next.
void file_switch(clip_context_t *c, int64_t pts) {
    video_encode_callback_fn cb = c->cfg.callback;
    if (cb == nullptr) {
        CLIP_LOGE(REC_TAG, "need a encode callback");
        return;
    }
    if (pts < 0) {
        CLIP_LOGE(REC_TAG, "invalid pts");
        return;
    }
    // A duration of 0 turns switching off, and the recording stays in one file.
    if (c->current_duration == 0) {
        CLIP_LOGW(REC_TAG, "encode duration is 0");
        return;
    }
    // A time of 0 restarts the period, just as video_encode_write_yuv resets period_start, so both
    // threads keep the same start.
    if (pts == 0) {
        c->last_switch = 0;
        return;
    }
    // The old duration still decides this switch. Only afterwards is the new one taken over, which
    // the frame thread stored before it fed this frame: going from 900 to 600 s, this file ends by
    // 900 and the next by 600.
    if (!clip_period_ends(pts, c->last_switch, c->current_duration, frame_rate(c))) return;
    int32_t requested = c->requested_duration.load();
    if (requested != c->current_duration) c->current_duration = requested;
    // Moved before the name is known, so when the callback gives none, it is asked again only
    // after another full period.
    c->last_switch = pts;

    const char *name = reinterpret_cast<const char *>(cb(VIDEO_ENCODE_CB_NEW_NAME, nullptr));
    if (name == nullptr) {
        CLIP_LOGE(REC_TAG, "get file name fail");
        return;  // the current file goes on
    }
    // False when the previous init_muxer failed. Then `path` names a file that was never recorded,
    // and it must not be reported as finished.
    bool was_open = c->writer != nullptr;
    if (exit_muxer(c) != 0) CLIP_LOGE(REC_TAG, "exit muxer error");
    c->file_packets = 0;
    char finished[kPathSize];
    {
        // Saving the old path and storing the new one under one lock means that
        // video_encode_get_encoding_path sees either name whole, never a mixture.
        std::lock_guard<std::mutex> g(c->path_lock);
        memcpy(finished, c->path, sizeof finished);
        snprintf(c->path, sizeof c->path, "%s", name);
    }
    if (was_open) cb(VIDEO_ENCODE_CB_FILE_SWITCHED, finished);
    // On failure no file is open. Packets are then taken and returned without being written until
    // the next switch tries again with a new name.
    if (init_muxer(c) != 0) CLIP_LOGE(REC_TAG, "init muxer error");
    // The name belongs to the callback's owner, who may free it on this request, so nothing may
    // use it afterwards.
    cb(VIDEO_ENCODE_CB_RELEASE_NAME, name);
}

// Writes the packet if it can, then returns the record to its queue in either case, so that a
// missing file or device does not drain the caller's empty records.
void handle_packet(clip_context_t *c, video_encode_packet_t *pkt) {
    if (device_online(c, pkt) && c->muxer != nullptr) {
        if (c->muxer->ops->write_packet(c->muxer, pkt) < 0)
            CLIP_LOGE(REC_TAG, "+++++++ QmxMuxerWritePacket failed");
        else
            c->file_packets++;
    }
    if (pkt->stream_type == 0) {
        // Read now because the record may be reused by another thread as soon as put_empty has it.
        int64_t pts = pkt->pts;
        // Frees the copy that video_data allocated. The pointer is cleared so the record does not
        // return to the queue with a stale buffer.
        free(pkt->data);
        pkt->data = nullptr;
        c->video.put_empty(pkt);
        file_switch(c, pts);
    } else if (c->have_audio && c->audio.put_empty != nullptr) {
        // copy_fields replaced the length with that of the packet; the record goes back with its
        // buffer's capacity, and the buffer stays attached.
        pkt->length =
            (uint32_t)(c->audio.buffer_size > 0 ? c->audio.buffer_size : kDefaultAudioBuffer);
        c->audio.put_empty(pkt);
    }
}

void *muxer_thread(void *arg) {
    clip_context_t *c = static_cast<clip_context_t *>(arg);
    // A stream counts only if its records can be handed back. With neither stream usable the
    // thread ends at once.
    bool video_put = c->have_video && c->video.put_empty != nullptr;
    bool audio_put = c->have_audio && c->audio.put_empty != nullptr;
    if (c->cfg.get_ready == nullptr || (!video_put && !audio_put)) {
        CLIP_LOGE(REC_TAG, "invalid queue get or put func");
        return nullptr;
    }
    if (c->cfg.device_online == nullptr) CLIP_LOGE(REC_TAG, "invalid device_is_online func");
    CLIP_LOGI(REC_TAG, "MuxerThread start:%d", (int)syscall(SYS_gettid));
    for (;;) {
        // The flag before the queue: a record queued before the stop is
        // still taken below.
        bool stopping = c->stop.load();
        // Drains the queue before ending: with three records pending at the stop, three more
        // rounds take them, and the fourth finds 0 and leaves.
        if (stopping && c->pending.load() <= 0) break;
        video_encode_packet_t *pkt = c->cfg.get_ready();
        if (pkt == nullptr) {
            if (stopping) break;  // the queue gave nothing although records are counted
            continue;
        }
        // Lowered only after the record is in hand, so one that is still queued is always counted.
        c->pending.fetch_sub(1);
        if ((pkt->stream_type == 0 && !video_put) || (pkt->stream_type != 0 && !audio_put))
            continue;
        handle_packet(c, pkt);
    }
    CLIP_LOGI(REC_TAG, "MuxerThread end");
    return nullptr;
}

// ---- recorder callbacks (recorder threads) -----------------------------

void recorder_notify(void *user, int event, uintptr_t) {
    clip_context_t *c = static_cast<clip_context_t *>(user);
    if (event == QV_EVENT_FRAME_RELEASED) {
        // Posted only in physical-buffer mode, because only then does video_encode_write_yuv wait.
        // Otherwise the count would grow with each frame.
        if (c->video.phy_buf) sem_post(&c->frame_released);
        return;
    }
    CLIP_LOGW(REC_TAG, "warning: unknown callback from QvRecorder.");
}

int queue_record(clip_context_t *c, video_encode_packet_t *rec, video_encode_put_fn put_empty) {
    // Counted before the put, because the muxer thread may take the record at once. Counting later
    // would leave a moment in which a queued record is not in `pending` and the thread could end
    // without it.
    c->pending.fetch_add(1);
    if (c->cfg.put_ready(rec) != 0) {
        // The record never reached the queue, so the count is taken back and the record returned
        // to its owner.
        c->pending.fetch_sub(1);
        CLIP_LOGE(REC_TAG, "put a packet fail");
        put_empty(rec);
        return -1;
    }
    return 0;
}

// Leaves rec->data alone, since each stream handles its buffer differently. Both callers set
// stream_type themselves afterwards.
void copy_fields(video_encode_packet_t *rec, const QvPacket *pkt) {
    rec->length = pkt->length;
    rec->pts = pkt->pts;
    rec->flags = pkt->flags;
    rec->frame_index = pkt->frame_index;
    rec->stream_type = pkt->stream_type;
    rec->reserved[0] = pkt->reserved[0];
    rec->reserved[1] = pkt->reserved[1];
}

int video_data(void *user, const QvPacket *pkt) {
    clip_context_t *c = static_cast<clip_context_t *>(user);
    // The flag is raised only after QvEncoderStop, so packets delivered during the stop still
    // pass.
    if (c->stop.load() || pkt == nullptr) return 0;
    // Loaded once, so the null test and the call use the same pointer even if the hook is
    // unregistered in between.
    void (*hook)(const uint8_t *, uint32_t) = g_enc_hook.load();
    if (hook != nullptr) hook(pkt->data, pkt->length);
    if (c->video.get_empty == nullptr || c->video.put_empty == nullptr ||
        c->cfg.put_ready == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid queue get or put func");
        return -1;
    }
    video_encode_packet_t *rec = c->video.get_empty();
    if (rec == nullptr) {
        CLIP_LOGE(REC_TAG, "get a packet fail");
        return -1;
    }
    copy_fields(rec, pkt);
    rec->stream_type = 0;
    // malloc(0) may return null, which would look like a failure here, so an empty packet gets one
    // byte.
    rec->data = static_cast<uint8_t *>(malloc(pkt->length > 0 ? pkt->length : 1));
    if (rec->data == nullptr) {
        c->video.put_empty(rec);
        CLIP_LOGE(REC_TAG, "mallco buff data error");
        return -1;
    }
    memcpy(rec->data, pkt->data, pkt->length);
    // Called before queueing: once the record is queued, the muxer thread may write and free
    // rec->data at any time.
    if (c->cfg.observer != nullptr) c->cfg.observer(rec->data, rec->length);
    if (queue_record(c, rec, c->video.put_empty) != 0) return -1;
    return 0;
}

int audio_data(void *user, const QvPacket *pkt) {
    clip_context_t *c = static_cast<clip_context_t *>(user);
    if (c->stop.load() || pkt == nullptr) return 0;
    if (c->audio.get_empty == nullptr || c->audio.put_empty == nullptr ||
        c->cfg.put_ready == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid queue get or put func");
        return -1;
    }
    // With buffer_size 0 the limit is 4096, so a packet of 5000 bytes is dropped. The check comes
    // before a record is taken, which leaves nothing to return.
    uint32_t cap =
        (uint32_t)(c->audio.buffer_size > 0 ? c->audio.buffer_size : kDefaultAudioBuffer);
    if (pkt->length > cap) {
        CLIP_LOGW(REC_TAG, "audio packet of %u bytes dropped (buffer %u)", pkt->length, cap);
        return -1;
    }
    video_encode_packet_t *rec = c->audio.get_empty();
    // Audio data is copied into the buffer the record brings. A record without one is useless here
    // and goes straight back.
    if (rec == nullptr || rec->data == nullptr) {
        if (rec != nullptr) c->audio.put_empty(rec);
        CLIP_LOGE(REC_TAG, "get a packet fail");
        return -1;
    }
    uint8_t *own = rec->data;
    copy_fields(rec, pkt);
    rec->stream_type = 1;
    memcpy(own, pkt->data, pkt->length);
    return queue_record(c, rec, c->audio.put_empty);
}

// ---- set-up --------------------------------------------------------------

void destroy_context(clip_context_t *c) {
    // The recorder goes first, since its callbacks hold this context and post frame_released. The
    // muxer and writer are not handled here, so they must be closed before this call.
    if (c->recorder != nullptr) QvEncoderDestory(c->recorder);
    if (c->sems) {
        sem_destroy(&c->close_sem);
        sem_destroy(&c->frame_released);
    }
    delete c;
}

bool init_checks(const video_encode_config_t *config, const char *path) {
    if (g_clip != nullptr) {
        CLIP_LOGE(REC_TAG, "video encoder is already initialized");
        return false;
    }
    if (config == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid encode config2");
        return false;
    }
    if (config->video == nullptr && config->audio == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid video config or audio config");
        return false;
    }
    if (path == nullptr) {
        CLIP_LOGE(REC_TAG, "invaild mp4 path");
        return false;
    }
    // A path of 127 characters passes and one of 128 is refused, since the terminator would no
    // longer fit.
    if (strlen(path) >= kPathSize || path[0] == '\0') {
        CLIP_LOGE(REC_TAG, "invaild mp4 path (empty or %zu bytes or more)", kPathSize);
        return false;
    }
    if (config->get_ready == nullptr || config->put_ready == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid encode queue func pointer");
        return false;
    }
    // With a rate of 0, clip_period_ends would never report an end to the frame thread, while the
    // muxer thread would go on with the fallback of 30.
    if (config->video != nullptr && config->video->frame_rate <= 0) {
        CLIP_LOGE(REC_TAG, "invalid frame rate %d", config->video->frame_rate);
        return false;
    }
    return true;
}

// May return false with c->recorder already set; destroy_context then disposes of it.
bool start_recorder(clip_context_t *c) {
    c->recorder = QvEncoderCreate();
    if (c->recorder == nullptr) {
        CLIP_LOGE(REC_TAG, "can not create QvRecorder, quit.");
        return false;
    }
    QvEncoderSetNotifyCallback(c->recorder, recorder_notify, c);
    QvVideoConfig v{};
    if (c->have_video) {
        v.codec = c->video.codec;
        v.frame_rate = c->video.frame_rate;
        v.bitrate = c->video.bitrate;
        v.width = c->video.width;
        v.height = c->video.height;
        v.src_width = c->video.src_width;
        v.src_height = c->video.src_height;
        v.phy_buf = c->video.phy_buf;
    }
    QvAudioConfig a{};
    if (c->have_audio) {
        a.codec = c->audio.codec;
        a.sample_rate = c->audio.sample_rate;
        a.channels = c->audio.channels;
        a.bits_per_sample = c->audio.bits_per_sample;
    }
    QvDataCallbacks cbs{video_data, audio_data, c};
    // A null configuration tells the recorder that the stream is absent.
    if (QvEncoderInit(c->recorder, c->have_video ? &v : nullptr, c->have_audio ? &a : nullptr,
                      &cbs) != 0) {
        CLIP_LOGE(REC_TAG, "QvEncoderInit failed");
        return false;
    }
    if (QvEncoderStart(c->recorder) != 0) {
        CLIP_LOGE(REC_TAG, "QvEncoderStart failed");
        return false;
    }
    // Missing extradata is no error: files are then opened without it.
    if (QvEncoderGetExtradata(c->recorder, &c->extradata, &c->extradata_len) != 0) {
        c->extradata = nullptr;
        c->extradata_len = 0;
    }
    return true;
}

}  // namespace

extern "C" {

// The order matters: the recorder starts first because init_muxer needs its extradata, then the
// first file is opened, and then the muxer thread starts. Each failure undoes the steps before it.
int video_encode_init(video_encode_config_t *config, const char *path) {
    if (!init_checks(config, path)) return -1;
    clip_context_t *c = new (std::nothrow) clip_context_t();
    if (c == nullptr) {
        CLIP_LOGE(REC_TAG, "malloc recoder error!");
        return -1;
    }
    // The configurations are copied, so the caller's three structures need not outlive this call.
    // The functions they point to must stay valid until uninit.
    c->cfg = *config;
    if (config->video != nullptr) {
        c->video = *config->video;
        c->have_video = true;
    }
    if (config->audio != nullptr) {
        c->audio = *config->audio;
        c->have_audio = true;
    }
    sem_init(&c->frame_released, 0, 0);
    sem_init(&c->close_sem, 0, 1);
    c->sems = true;
    snprintf(c->path, sizeof c->path, "%s", path);
    if (!start_recorder(c)) {
        destroy_context(c);
        return -1;
    }
    // Without a callback there is nobody to name further files, so the duration is 0 and the
    // recording has one file.
    int32_t duration = c->cfg.callback != nullptr
                           ? (int32_t)c->cfg.callback(VIDEO_ENCODE_CB_DURATION, nullptr)
                           : 0;
    c->requested_duration.store(duration);
    c->current_duration = duration;
    // Runs on the caller's thread, before the muxer thread exists, so a file that cannot be
    // created is reported by init itself.
    if (init_muxer(c) != 0) {
        CLIP_LOGE(REC_TAG, "init muxer error");
        destroy_context(c);
        return -1;
    }
    if (pthread_create(&c->muxer_thread, nullptr, muxer_thread, c) != 0) {
        CLIP_LOGE(REC_TAG, "create muxer thread failed");
        // Closes the file just opened and then removes it, so a failed init leaves no file without
        // frames behind.
        exit_muxer(c);
        unlink(path);
        destroy_context(c);
        return -1;
    }
    c->muxer_started = true;
    // Published last: until here the other API functions refuse, so none of them sees a half-built
    // context.
    g_clip = c;
    return 0;
}

int video_encode_write_yuv(uintptr_t addr, uint32_t id, int64_t pts) {
    if (addr == 0) {
        CLIP_LOGE(REC_TAG, "invalid video buf");
        return -1;
    }
    clip_context_t *c = g_clip;
    if (c == nullptr || !c->have_video) {
        printf("%s:video encoder may be not initialized\n", "video_encode_write_yuv");
        return -1;
    }
    const video_encode_video_config_t &v = c->video;
    QvInputFrame in{};
    // The size of the luma plane, one byte per pixel: 1920 x 1080 gives 2073600, and the chroma
    // address below lies that many bytes after addr.
    uint32_t luma = (uint32_t)v.src_width * (uint32_t)v.src_height;
    if (v.phy_buf) {
        in.id = id;
        in.phy_y = (uint32_t)addr;
        in.phy_c = (uint32_t)addr + luma;
    } else {
        in.data = reinterpret_cast<uint8_t *>(addr);
        in.length = id;
    }
    in.pts = pts;
    in.frame_size = luma;

    // The period this frame belongs to; a frame that ends one is followed
    // by a key frame, the first of the next file.
    // The period this frame belongs to. The next period's duration is asked
    // before the frame goes to the recorder, so the muxer thread knows it
    // when this frame's packet ends the file.
    if (pts == 0) c->period_start = 0;
    // Applies the same rule as file_switch to the same times, so the key frame is requested at the
    // frame after which the muxer thread changes files.
    bool ends = clip_period_ends(pts, c->period_start, c->requested_duration.load(), v.frame_rate);
    if (ends) {
        if (c->cfg.callback != nullptr)
            c->requested_duration.store(
                (int32_t)c->cfg.callback(VIDEO_ENCODE_CB_DURATION, nullptr));
        c->period_start = pts;
    }
    // The frame that ends a period already counts as the start of the next: it gives 0, and at 25
    // frames/s the one after it gives 40.
    c->encoding_time.store(pts - c->period_start);

    int rc = QvEncoderWriteYUVdata(c->recorder, &in);
    // The frame after the one that ends a period opens the next file.
    if (ends) QvEncoderSetParamete(c->recorder, QV_PARAM_FORCE_KEY_FRAME, 1);
    // A refused frame returns without waiting, since no release may ever come for it.
    if (rc < 0) {
        CLIP_LOGE(REC_TAG, "write yuv buffer error");
        return rc;
    }
    if (v.phy_buf) {
        // Returning early on a signal would let the caller overwrite a frame the recorder still
        // reads.
        while (sem_wait(&c->frame_released) != 0 && errno == EINTR) {
        }
    }
    return 0;
}

int video_encode_write_pcm(const uint8_t *data, int32_t length, int64_t pts) {
    clip_context_t *c = g_clip;
    if (c == nullptr) {
        printf("%s:video encoder may be not initialized\n", "video_encode_write_pcm");
        return -1;
    }
    if (data == nullptr) {
        CLIP_LOGE(REC_TAG, "invalid video buf");
        return -1;
    }
    if (!c->have_audio) {
        CLIP_LOGE(REC_TAG, "no audio configuration");
        return -1;
    }
    // Blocks until the recorder accepts the data, trying every 10 ms. Once `stop` is set it gives
    // up with -1, as the recorder has been stopped by then.
    while (QvEncoderWritePCMdata(c->recorder, data, length, pts) != 0) {
        if (c->stop.load()) return -1;
        CLIP_LOGW(REC_TAG, "write pcm fail and try again");
        struct timespec ts = {0, 10 * 1000 * 1000};
        nanosleep(&ts, nullptr);
    }
    return 0;
}

int video_encode_set_frame_rate(int32_t fps) {
    static int32_t remembered = 0;
    clip_context_t *c = g_clip;
    if (c == nullptr) {
        printf("%s:video encoder may be not initialized\n", "video_encode_set_frame_rate");
        return -1;
    }
    if (c->recorder == nullptr) {
        CLIP_LOGE(REC_TAG, "video encoder may be not created");
        return -1;
    }
    if (remembered == 0) {
        remembered = fps;
        return 0;
    }
    // Only a change is passed on: after 30, a second 30 does nothing and 25 reaches the recorder.
    if (fps != remembered) {
        QvEncoderSetParamete(c->recorder, QV_PARAM_FRAME_RATE, fps);
        remembered = fps;
    }
    return 0;
}

int32_t video_encode_get_encoding_time(void) {
    clip_context_t *c = g_clip;
    if (c == nullptr) {
        printf("%s:video encoder may be not initialized\n", "video_encode_get_encoding_time");
        return -1;
    }
    int64_t t = c->encoding_time.load();
    // The result is 32 bits wide, which covers about 24.8 days of milliseconds. A negative value
    // arises when a frame's time lies before the period's start.
    if (t < 0 || t > 0x7fffffff) {
        CLIP_LOGE(REC_TAG, "encoding time is too long");
        return -1;
    }
    return (int32_t)t;
}

int video_encode_get_encoding_path(char *buf, int32_t size) {
    if (buf == nullptr || size <= 0) {
        printf("%s:invalid path\n", "video_encode_get_encoding_path");
        return -1;
    }
    // Set before the remaining checks, so the caller has a valid empty string even when this
    // fails.
    buf[0] = '\0';
    clip_context_t *c = g_clip;
    if (c == nullptr) {
        printf("%s:video encoder may be not initialized\n", "video_encode_get_encoding_path");
        return -1;
    }
    size_t n = (size_t)size;
    if (n < kPathSize)
        printf("%s:param path size is small, may be lost same info\n",
               "video_encode_get_encoding_path");
    if (n > kPathSize) n = kPathSize;
    // Held while copying because file_switch may be replacing the path on the muxer thread.
    std::lock_guard<std::mutex> g(c->path_lock);
    size_t len = strnlen(c->path, kPathSize - 1);
    if (len > n - 1) len = n - 1;
    memcpy(buf, c->path, len);
    buf[len] = '\0';
    return 0;
}

// There is one slot, so a new hook replaces the old one. It runs on a recorder thread, before the
// packet is queued.
void register_enc_jpg(void (*hook)(const uint8_t *, uint32_t)) {
    g_enc_hook.store(hook);
}

void unregister_enc_jpg(void) {
    // A call already under way may still be running when this returns, so what the hook uses must
    // not be freed right away.
    g_enc_hook.store(nullptr);
}

int video_encode_uninit(void) {
    clip_context_t *c = g_clip;
    if (c == nullptr) {
        printf("%s:video encoder may be not initialized\n", "video_encode_uninit");
        return -1;
    }
    // Every frame fed is encoded and queued before the muxer is told to end.
    QvEncoderStop(c->recorder);
    // Must follow QvEncoderStop: video_data and audio_data discard packets once this is set, and
    // the last frames would be lost.
    c->stop.store(true);
    // The muxer thread may be waiting inside get_ready and would not notice the flag by itself, so
    // the join below could hang.
    if (c->cfg.wake_all != nullptr)
        c->cfg.wake_all(1);
    else
        CLIP_LOGW(REC_TAG, "nothing to do for posting queue in muxer");
    if (c->muxer_started) pthread_join(c->muxer_thread, nullptr);
    // Read after the join, as these members belong to the muxer thread until then, and before
    // exit_muxer, which clears writer.
    bool was_open = c->writer != nullptr;
    // Counts packets actually written, of either stream, so a file whose packets were all skipped
    // or failed is removed too.
    bool empty = c->file_packets == 0;
    exit_muxer(c);
    if (!was_open) {
        CLIP_LOGW(REC_TAG, "no file open at the end");
    } else if (empty) {
        CLIP_LOGI(REC_TAG, "%s has no frame, removed", c->path);
        unlink(c->path);
    } else if (c->cfg.callback != nullptr) {
        // Sent only after exit_muxer has closed the file. The path needs no lock, since the thread
        // that rewrites it has ended.
        c->cfg.callback(VIDEO_ENCODE_CB_FILE_LAST, c->path);
    }
    // Cleared before the context is deleted, so later calls find no recording. No other API call
    // may still be running at this point, since it would hold the old pointer.
    g_clip = nullptr;
    destroy_context(c);
    return 0;
}

void video_encode_set_log_level(int level) {
    clip_log_set_level(level);
}

}  // extern "C"
