// File writer of the muxer (QmxWriter): descriptor or stdio stream.
#include "qmx_writer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "clip_log.h"
#include "clipwriter/video_encode.h"

namespace {

// Must not be smaller than the constant of the same name in video_encode.cpp: init_muxer prints up
// to that many bytes into the file_path allocated with this size.
constexpr size_t kPathSize = 128;

// Makes a single read, so the count may be less than size; 0 means end of file or nothing asked
// for, and -1 an error.
int qmx_read(QmxWriter *w, void *buf, int size) {
    clip_writer_t *cw = clip_writer(w);
    if (buf == nullptr) {
        CLIP_LOGE(WRITER_TAG, "buf is NULL");
        return -1;
    }
    if (size <= 0) return 0;
    if (cw->mode == QMX_WRITER_FD) {
        ssize_t n = read(cw->fd, buf, (size_t)size);
        if (n < 0) {
            CLIP_LOGE(WRITER_TAG, "QmxRead read failed");
            return -1;
        }
        return (int)n;
    }
    if (cw->mode == QMX_WRITER_STDIO) {
        size_t n = fread(buf, 1, (size_t)size, cw->fp);
        if (n == 0 && ferror(cw->fp)) {
            CLIP_LOGE(WRITER_TAG, "QmxRead fread failed");
            return -1;
        }
        return (int)n;
    }
    return 0;
}

// Returns the full size or -1, never a partial count, so a caller need not resume a short write
// itself.
int qmx_write(QmxWriter *w, const void *buf, int size) {
    clip_writer_t *cw = clip_writer(w);
    if (buf == nullptr) {
        CLIP_LOGE(WRITER_TAG, "buf is NULL");
        return -1;
    }
    if (size <= 0) return 0;
    if (cw->mode == QMX_WRITER_FD) {
        const char *p = static_cast<const char *>(buf);
        size_t left = (size_t)size;
        while (left > 0) {
            ssize_t n = write(cw->fd, p, left);
            // A signal before any byte was written is no failure. After a short write the loop
            // goes on with the rest: of 4096 bytes with 1000 taken, p moves by 1000 and 3096 are
            // left.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                CLIP_LOGE(WRITER_TAG, "QmxWrite write failed");
                return -1;
            }
            p += n;
            left -= (size_t)n;
        }
        return size;
    }
    if (cw->mode == QMX_WRITER_STDIO) {
        if (fwrite(buf, 1, (size_t)size, cw->fp) != (size_t)size) {
            CLIP_LOGE(WRITER_TAG, "QmxWrite fwrite failed");
            return -1;
        }
        return size;
    }
    return 0;
}

// Returns the new position counted from the start of the file, or -1; whence takes the lseek
// values.
int64_t qmx_seek(QmxWriter *w, int64_t offset, int whence) {
    clip_writer_t *cw = clip_writer(w);
    if (cw->mode == QMX_WRITER_FD) {
        off_t pos = lseek(cw->fd, (off_t)offset, whence);
        if (pos < 0) CLIP_LOGE(WRITER_TAG, "QmxSeek lseek failed");
        return (int64_t)pos;
    }
    if (cw->mode == QMX_WRITER_STDIO) {
        if (fseeko(cw->fp, (off_t)offset, whence) != 0) {
            CLIP_LOGE(WRITER_TAG, "QmxSeek fseek failed");
            return -1;
        }
        return (int64_t)ftello(cw->fp);
    }
    return 0;
}

int64_t qmx_tell(QmxWriter *w) {
    clip_writer_t *cw = clip_writer(w);
    if (cw->mode == QMX_WRITER_FD) return (int64_t)lseek(cw->fd, 0, SEEK_CUR);
    if (cw->mode == QMX_WRITER_STDIO) return (int64_t)ftello(cw->fp);
    return 0;
}

int qmx_handler(QmxWriter *, int, void *) {
    return 0;
}

// Filled by position, so the order must match the members of QmxWriterOps.
const QmxWriterOps kWriterOps = {qmx_read, qmx_write, qmx_seek, qmx_tell, qmx_handler};

}  // namespace

extern "C" {

// Builds the object without touching the file system. The caller may still change mode and
// file_path before RWOpen, as init_muxer does.
QmxWriter *QmxWriterCreat(const char *uri) {
    clip_writer_t *w = static_cast<clip_writer_t *>(calloc(1, sizeof(clip_writer_t)));
    if (w == nullptr) {
        CLIP_LOGE(WRITER_TAG, "QmxWriter creat failed");
        return nullptr;
    }
    w->file_path = static_cast<char *>(calloc(1, kPathSize));
    if (w->file_path == nullptr) {
        CLIP_LOGE(WRITER_TAG, "MyWriter->file_path malloc failed");
        free(w);
        return nullptr;
    }
    w->base.ops = &kWriterOps;
    // The zero left by calloc would be a valid descriptor; -1 tells RWClose that nothing is open.
    w->fd = -1;
    w->mode = QMX_WRITER_FD;
    w->uri = uri != nullptr ? strdup(uri) : nullptr;
    if (w->uri != nullptr) {
        snprintf(w->file_path, kPathSize, "%s", w->uri);
        CLIP_LOGI(WRITER_TAG, "=== uri: %s", w->uri);
        CLIP_LOGI(WRITER_TAG, "writer.uri: %s", w->uri);
    }
    return &w->base;
}

// Frees memory only. RWClose has to come first, or the open descriptor or stream is lost with the
// object.
void QmxWriterDestroy(QmxWriter *writer) {
    if (writer == nullptr) {
        CLIP_LOGW(WRITER_TAG, "writer is NULL, no need to be destroyed");
        return;
    }
    clip_writer_t *w = clip_writer(writer);
    free(w->file_path);
    free(w->uri);
    free(w);
}

int RWOpen(QmxWriter *writer) {
    if (writer == nullptr) return -1;
    clip_writer_t *w = clip_writer(writer);
    if (w->file_path == nullptr || w->file_path[0] == '\0') {
        CLIP_LOGE(WRITER_TAG, "recoder_writer->file_path is NULL");
        return -1;
    }
    if (w->mode == QMX_WRITER_FD) {
        // Truncated: a recording may reuse the name of an older, longer file.
        w->fd = open(w->file_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (w->fd < 0) {
            CLIP_LOGE(WRITER_TAG, "recoder_writer->fd_file open failed");
            return -1;
        }
    } else if (w->mode == QMX_WRITER_STDIO) {
        w->fp = fopen(w->file_path, "wb+");
        if (w->fp == nullptr) {
            CLIP_LOGE(WRITER_TAG, "recoder_writer->fp_file fopen failed");
            return -1;
        }
    }
    return 0;
}

// Goes through every closing step even after one fails, then returns -1 if any did. A second call
// finds nothing open and returns 0.
int RWClose(QmxWriter *writer) {
    if (writer == nullptr) return -1;
    clip_writer_t *w = clip_writer(writer);
    int rc = 0;
    // EINVAL from fsync means that the descriptor's kind cannot be synchronised, such as a pipe,
    // so it does not count as a failure.
    if (w->mode == QMX_WRITER_FD && w->fd >= 0) {
        // On the card before the file is reported finished.
        if (fsync(w->fd) != 0 && errno != EINVAL) rc = -1;
        if (close(w->fd) != 0) rc = -1;
        w->fd = -1;
    } else if (w->mode == QMX_WRITER_STDIO && w->fp != nullptr) {
        // fflush moves the stdio buffer into the kernel first; fsync alone would miss those bytes.
        if (fflush(w->fp) != 0 || fsync(fileno(w->fp)) != 0) rc = -1;
        if (fclose(w->fp) != 0) rc = -1;
        w->fp = nullptr;
    }
    if (rc != 0) CLIP_LOGE(WRITER_TAG, "__QmxClose() failed");
    return rc;
}

}  // extern "C"
