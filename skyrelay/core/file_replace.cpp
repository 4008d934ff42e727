/*
 * Fills a temporary file, syncs it and renames it over the target; a failure up to the rename
 * removes the temporary and leaves the target alone.
 */
#include "core/file_replace.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Goes on after short writes; a zero length succeeds without touching `data`, which may then be
// null.
bool write_all(int fd, const char *data, size_t length) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = write(fd, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += (size_t)n;
    }
    return true;
}

int folder_sync(const char *host_path) {
    char dir[PATH_MAX];
    snprintf(dir, sizeof dir, "%s", host_path);
    char *slash = strrchr(dir, '/');
    // "a" gives ".", "/a" gives "/", "/x/a" gives "/x".
    if (slash == nullptr) {
        snprintf(dir, sizeof dir, ".");
    } else if (slash == dir) {
        dir[1] = '\0';
    } else {
        *slash = '\0';
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fsync(fd);
    close(fd);
    return rc;
}

}  // namespace

int file_replace(const char *host_path, const void *data, size_t length) {
    if (host_path == nullptr || host_path[0] == '\0' || (data == nullptr && length > 0)) return -1;
    mode_t mode = 0644;
    struct stat st;
    if (stat(host_path, &st) == 0) mode = st.st_mode & 07777;
    char tmp[PATH_MAX];
    // Same folder as the target, because rename cannot cross file systems.
    if (snprintf(tmp, sizeof tmp, "%s.XXXXXX", host_path) >= (int)sizeof tmp) return -1;
    int fd = mkstemp(tmp);
    if (fd < 0) return -1;
    // mkstemp creates the file as 0600, hence the fchmod; syncing must precede the rename, or a
    // power cut could leave the name on incomplete data.
    bool ok = write_all(fd, static_cast<const char *>(data), length) && fchmod(fd, mode) == 0 &&
              fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (!ok || rename(tmp, host_path) != 0) {
        unlink(tmp);
        return -1;
    }
    // The result is ignored: the new file is already in place, and -1 would mean the old one still
    // stands.
    folder_sync(host_path);
    return 0;
}
