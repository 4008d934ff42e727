// The library's file writer behind the muxer: a QmxWriter (first member)
// over a descriptor (mode 0) or a stdio stream (mode 1).
#pragma once

#include <cstdio>

#include <platform/qmx_muxer.h>

enum { QMX_WRITER_FD = 0, QMX_WRITER_STDIO = 1 };

struct clip_writer_t {
    QmxWriter base;
    char *uri;
    int mode;
    int fd;
    FILE *fp;
    char *file_path;  // 128 bytes
};

inline clip_writer_t *clip_writer(QmxWriter *w) {
    return reinterpret_cast<clip_writer_t *>(w);
}
