// MP4 muxer stand-in on libavformat (see qmx_muxer.h).
#include "platform/qmx_muxer.h"

#include <cstdio>
#include <cstring>
#include <new>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace {

constexpr int kIoBufferSize = 64 * 1024;

struct Muxer {
    QmxMuxer base;  // first: the caller holds a QmxMuxer *
    QmxWriter *writer = nullptr;
    AVFormatContext *fmt = nullptr;
    AVIOContext *io = nullptr;
    AVStream *video = nullptr;
    QmxMediaInfo info{};
    uintptr_t controls[4] = {};
    bool header_written = false;
    bool have_first = false;
    int64_t first_pts = 0;   // ms of the file's first video packet
    int64_t last_slot = -1;  // frame-grid slot of the last video packet
};

Muxer *of(QmxMuxer *m) {
    return reinterpret_cast<Muxer *>(m);
}

int io_read(void *opaque, uint8_t *buf, int size) {
    QmxWriter *w = static_cast<QmxWriter *>(opaque);
    int n = w->ops->read(w, buf, size);
    if (n == 0) return AVERROR_EOF;
    return n < 0 ? AVERROR(EIO) : n;
}

#if LIBAVFORMAT_VERSION_MAJOR >= 61
int io_write(void *opaque, const uint8_t *buf, int size) {
#else
int io_write(void *opaque, uint8_t *buf, int size) {
#endif
    QmxWriter *w = static_cast<QmxWriter *>(opaque);
    int n = w->ops->write(w, buf, size);
    return n != size ? AVERROR(EIO) : n;
}

int64_t io_seek(void *opaque, int64_t offset, int whence) {
    QmxWriter *w = static_cast<QmxWriter *>(opaque);
    if (whence & AVSEEK_SIZE) {
        int64_t here = w->ops->tell(w);
        if (here < 0) return AVERROR(EIO);
        int64_t end = w->ops->seek(w, 0, SEEK_END);
        if (w->ops->seek(w, here, SEEK_SET) < 0) return AVERROR(EIO);
        return end < 0 ? AVERROR(EIO) : end;
    }
    int64_t pos = w->ops->seek(w, offset, whence & ~AVSEEK_FORCE);
    return pos < 0 ? AVERROR(EIO) : pos;
}

int set_media_info(QmxMuxer *m, const QmxMediaInfo *info) {
    Muxer *mx = of(m);
    if (info == nullptr || mx->video != nullptr || mx->header_written) return -1;
    if (info->video_num < 1 || info->frame_rate <= 0 || info->width <= 0 || info->height <= 0)
        return -1;
    if (info->video_type != QMX_VIDEO_H264 && info->video_type != QMX_VIDEO_MJPEG) return -1;
    mx->info = *info;
    mx->video = avformat_new_stream(mx->fmt, nullptr);
    if (mx->video == nullptr) return -1;
    AVCodecParameters *p = mx->video->codecpar;
    p->codec_type = AVMEDIA_TYPE_VIDEO;
    p->codec_id = info->video_type == QMX_VIDEO_H264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MJPEG;
    p->width = info->width;
    p->height = info->height;
    p->format = 0;  // AV_PIX_FMT_YUV420P
    mx->video->time_base = AVRational{1, info->frame_rate};
    mx->video->avg_frame_rate = AVRational{info->frame_rate, 1};
    return 0;
}

int control(QmxMuxer *m, int cmd, uintptr_t value) {
    Muxer *mx = of(m);
    if (cmd < 0 || cmd >= 4) return -1;
    mx->controls[cmd] = value;
    return 0;
}

int write_extradata(QmxMuxer *m, const uint8_t *data, int32_t len, int stream) {
    Muxer *mx = of(m);
    if (stream != 0 || mx->video == nullptr || mx->header_written || data == nullptr || len <= 0)
        return -1;
    AVCodecParameters *p = mx->video->codecpar;
    av_freep(&p->extradata);
    p->extradata = static_cast<uint8_t *>(av_mallocz((size_t)len + AV_INPUT_BUFFER_PADDING_SIZE));
    if (p->extradata == nullptr) {
        p->extradata_size = 0;
        return -1;
    }
    memcpy(p->extradata, data, (size_t)len);
    p->extradata_size = len;
    return 0;
}

int write_header(QmxMuxer *m) {
    Muxer *mx = of(m);
    if (mx->video == nullptr || mx->header_written) return -1;
    int rc = avformat_write_header(mx->fmt, nullptr);
    if (rc < 0) {
        printf("%s:avformat_write_header failed (%d)\n", "QmxMuxerWriteHeader", rc);
        return -1;
    }
    mx->header_written = true;
    return 0;
}

int write_packet(QmxMuxer *m, const QmxPacket *pkt) {
    Muxer *mx = of(m);
    if (pkt == nullptr || !mx->header_written) return -1;
    if (pkt->stream_type != 0) return 0;  // audio is not written by this engine
    if (pkt->data == nullptr || pkt->length == 0) return -1;
    if (!mx->have_first) {
        mx->have_first = true;
        mx->first_pts = pkt->pts;
    }
    // Milliseconds to the nearest frame slot; never two samples in one slot.
    int64_t ms = pkt->pts - mx->first_pts;
    int64_t fps = mx->info.frame_rate;
    int64_t slot = ms >= 0 ? (ms * fps + 500) / 1000 : 0;
    if (slot <= mx->last_slot) slot = mx->last_slot + 1;
    mx->last_slot = slot;

    AVPacket *p = av_packet_alloc();
    if (p == nullptr) return -1;
    if (av_new_packet(p, (int)pkt->length) < 0) {
        av_packet_free(&p);
        return -1;
    }
    memcpy(p->data, pkt->data, pkt->length);
    p->stream_index = mx->video->index;
    p->pts = p->dts = slot;
    p->duration = 1;
    if (pkt->flags & QMX_PACKET_FLAG_KEY) p->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(p, AVRational{1, (int)fps}, mx->video->time_base);
    int rc = av_write_frame(mx->fmt, p);
    av_packet_free(&p);
    return rc < 0 ? -1 : 0;
}

int write_trailer(QmxMuxer *m) {
    Muxer *mx = of(m);
    if (!mx->header_written) return -1;
    int rc = av_write_trailer(mx->fmt);
    mx->header_written = false;
    avio_flush(mx->io);
    return rc < 0 || mx->io->error < 0 ? -1 : 0;
}

int close_muxer(QmxMuxer *m) {
    Muxer *mx = of(m);
    if (mx->fmt != nullptr) avformat_free_context(mx->fmt);
    if (mx->io != nullptr) {
        av_freep(&mx->io->buffer);
        avio_context_free(&mx->io);
    }
    delete mx;
    return 0;
}

const QmxMuxerOps kOps = {
    set_media_info, control,       write_extradata, write_header,
    write_packet,   write_trailer, close_muxer,
};

}  // namespace

extern "C" QmxMuxer *QmxMuxerCreate(QmxWriter *writer, int container) {
    if (writer == nullptr || writer->ops == nullptr || container != QMX_CONTAINER_MP4)
        return nullptr;
    Muxer *mx = new (std::nothrow) Muxer();
    if (mx == nullptr) return nullptr;
    mx->base.ops = &kOps;
    mx->writer = writer;
    uint8_t *buf = static_cast<uint8_t *>(av_malloc(kIoBufferSize));
    if (buf != nullptr)
        mx->io = avio_alloc_context(buf, kIoBufferSize, 1, writer, io_read, io_write, io_seek);
    if (mx->io == nullptr) {
        av_free(buf);
        delete mx;
        return nullptr;
    }
    mx->io->seekable = AVIO_SEEKABLE_NORMAL;
    if (avformat_alloc_output_context2(&mx->fmt, nullptr, "mp4", nullptr) < 0 ||
        mx->fmt == nullptr) {
        close_muxer(&mx->base);
        return nullptr;
    }
    mx->fmt->pb = mx->io;
    return &mx->base;
}
