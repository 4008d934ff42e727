// A temporary board root (DRONE_ROOT) for fuzz targets whose code reads or
// writes board files, made once per process and removed at its exit.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace fuzz_root {

inline std::string &dir() {
    static std::string d;
    return d;
}

inline void remove_all() {
    if (!dir().empty()) (void)!system(("rm -rf '" + dir() + "'").c_str());
}

// Makes the root with the folders the programs expect; call from
// LLVMFuzzerInitialize.
inline void make() {
    char tmpl[] = "/tmp/drone-fuzz-XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (d == nullptr) abort();
    dir() = d;
    setenv("DRONE_ROOT", d, 1);
    for (const char *sub : {"/dev", "/tmp", "/mnt", "/mnt/UDISK", "/netPrivate", "/etc"})
        mkdir((dir() + sub).c_str(), 0755);
    atexit(remove_all);
}

inline std::string path(const char *board) {
    return dir() + board;
}

// Replaces a board file with `len` bytes.
inline void write(const char *board, const void *data, size_t len) {
    std::string p = path(board);
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) abort();
    const char *c = static_cast<const char *>(data);
    while (len > 0) {
        ssize_t n = ::write(fd, c, len);
        if (n <= 0) abort();
        c += n;
        len -= static_cast<size_t>(n);
    }
    close(fd);
}

}  // namespace fuzz_root
