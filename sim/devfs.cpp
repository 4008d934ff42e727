// FUSE server for the simulated character devices; see devfs.h.
#define FUSE_USE_VERSION 35
#include "devfs.h"
#include "simutil.h"

#include <fuse_lowlevel.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <cstring>

#include "common/deadline.h"

namespace sim {

namespace {

// FUSE reserves inode 1 for the root, so the devices start at 2.
enum : fuse_ino_t { kRoot = FUSE_ROOT_ID, kImu = 2, kBaro = 3, kMotor = 4 };

struct Node {
    fuse_ino_t ino;
    const char *name;
    mode_t mode;
};

// Presented as regular files. op_readdir lists exactly three entries and op_read has a case per
// inode, so a new device needs changes in both.
const Node kNodes[] = {
    {kImu, "icm_imu", S_IFREG | 0444},
    {kBaro, "dps280", S_IFREG | 0444},
    {kMotor, "STM8s", S_IFREG | 0666},
};

// A non-null se means the file system is mounted or being set up; running means there is a thread
// to join. devfs_stop relies on both.
struct Server {
    fuse_session *se = nullptr;
    World *world = nullptr;
    pthread_t thread;
    bool running = false;
    bool realtime = false;
};

// The FUSE handlers take the world from here, which limits the process to one mounted instance.
Server g_server;

// Null for the root too, so callers must deal with kRoot themselves.
const Node *node_by_ino(fuse_ino_t ino) {
    for (const Node &n : kNodes)
        if (n.ino == ino) return &n;
    return nullptr;
}

void fill_attr(fuse_ino_t ino, struct stat *st) {
    std::memset(st, 0, sizeof(*st));
    st->st_ino = ino;
    if (ino == kRoot) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return;
    }
    const Node *n = node_by_ino(ino);
    st->st_mode = n ? n->mode : 0;
    st->st_nlink = 1;
    // Size 0 is reported although reads return data; this works because op_open selects direct
    // I/O, where the kernel does not cut reads off at the file size.
    st->st_size = 0;
}

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name) {
    if (parent != kRoot) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    for (const Node &n : kNodes) {
        if (std::strcmp(n.name, name) == 0) {
            fuse_entry_param e;
            std::memset(&e, 0, sizeof(e));
            e.ino = n.ino;
            // The node table is constant, so the kernel may keep names and attributes for an hour
            // instead of asking again.
            e.attr_timeout = 3600;
            e.entry_timeout = 3600;
            fill_attr(n.ino, &e.attr);
            fuse_reply_entry(req, &e);
            return;
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != kRoot && !node_by_ino(ino)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attr(ino, &st);
    fuse_reply_attr(req, &st, 3600);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    const Node *n = node_by_ino(ino);
    if (!n) {
        fuse_reply_err(req, ino == kRoot ? EISDIR : ENOENT);
        return;
    }
    // The session is created without mount options, so the kernel is not told to enforce the mode
    // bits; this test is what refuses writing to the sensors.
    if ((fi->flags & O_ACCMODE) != O_RDONLY && ino != kMotor) {
        fuse_reply_err(req, EACCES);
        return;
    }
    // Sends each read and write to the handlers instead of the page cache, which would repeat an
    // old sample.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

// The offset is ignored: a read returns whatever the world gives at that moment. Requests are cut
// to 64 bytes, so a reader asking for 4096 gets at most 64.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, fuse_file_info *) {
    uint8_t buf[64];
    if (size > sizeof(buf)) size = sizeof(buf);
    size_t n = 0;
    switch (ino) {
        case kImu:
            n = world_read_imu(g_server.world, buf, size);
            break;
        case kBaro:
            n = world_read_baro(g_server.world, buf, size);
            break;
        case kMotor:
            n = world_read_motor_feedback(g_server.world, buf, size);
            break;
        default:
            fuse_reply_err(req, EISDIR);
            return;
    }
    fuse_reply_buf(req, reinterpret_cast<const char *>(buf), n);
}

void op_write(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t,
              fuse_file_info *) {
    if (ino != kMotor) {
        fuse_reply_err(req, EBADF);
        return;
    }
    // The value returned by the world becomes the result of the caller's write.
    fuse_reply_write(
        req, world_write_motor(g_server.world, reinterpret_cast<const uint8_t *>(data), size));
}

// The offset is the index of the next entry, and each entry carries i + 1 as its resume point. If
// ".." was the last to fit, the next call arrives with offset 2 and starts at the first device;
// offset 5 gives an empty reply, which ends the listing.
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *) {
    if (ino != kRoot) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    char buf[512];
    size_t used = 0;
    const char *names[] = {".", "..", kNodes[0].name, kNodes[1].name, kNodes[2].name};
    const fuse_ino_t inos[] = {kRoot, kRoot, kNodes[0].ino, kNodes[1].ino, kNodes[2].ino};
    for (off_t i = off; i < 5; i++) {
        struct stat st;
        fill_attr(inos[i], &st);
        const size_t need =
            fuse_add_direntry(req, buf + used, sizeof(buf) - used, names[i], &st, i + 1);
        // fuse_add_direntry returns the space an entry needs even when it did not fit, so the
        // entry is counted only after checking both the caller's limit and our buffer.
        if (used + need > size || used + need > sizeof(buf)) break;
        used += need;
    }
    fuse_reply_buf(req, buf, used);
}

// Wakes the server from its blocking read of /dev/fuse so that it sees the
// exit flag (a reader may still hold a device open, so an unmount alone
// would not end the connection).
void wake(int) {}

// The single-threaded loop handles one request at a time, so the handlers do not overlap each
// other.
void *serve(void *) {
    fuse_session_loop(g_server.se);
    return nullptr;
}

}  // namespace

// Creates the session, mounts it, installs the signal handler and starts the thread; a failure
// undoes the steps before it and leaves se null. The world must outlive the server thread.
bool devfs_start(const char *mountpoint, World *w, int rt_priority, std::string *error) {
    static fuse_lowlevel_ops ops;
    std::memset(&ops, 0, sizeof(ops));
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.readdir = op_readdir;

    char prog[] = "dronesim";
    char *argv[] = {prog, nullptr};
    fuse_args args = FUSE_ARGS_INIT(1, argv);
    g_server.world = w;
    g_server.se = fuse_session_new(&args, &ops, sizeof(ops), nullptr);
    fuse_opt_free_args(&args);
    if (!g_server.se) {
        *error = "cannot create the FUSE session";
        return false;
    }
    if (fuse_session_mount(g_server.se, mountpoint) != 0) {
        *error = std::string("cannot mount FUSE at ") + mountpoint;
        fuse_session_destroy(g_server.se);
        g_server.se = nullptr;
        return false;
    }

    struct sigaction sa;
    std::memset(&sa, 0, sizeof(sa));
    sa.sa_handler = wake;  // no SA_RESTART: the read returns EINTR
    sigemptyset(&sa.sa_mask);
    // Must be in place before any SIGUSR1 is sent, since the default action would end the whole
    // process. The handler applies process-wide.
    sigaction(SIGUSR1, &sa, nullptr);

    if (!start_thread(&g_server.thread, serve, rt_priority, "sim-devfs", &g_server.realtime)) {
        *error = "cannot start the FUSE thread";
        fuse_session_unmount(g_server.se);
        fuse_session_destroy(g_server.se);
        g_server.se = nullptr;
        return false;
    }
    g_server.running = true;
    return true;
}

void devfs_pin(const cpu_set_t &cpus) {
    // Does nothing unless the thread is running, so call it after a successful devfs_start.
    if (g_server.running) pthread_setaffinity_np(g_server.thread, sizeof(cpus), &cpus);
}

bool devfs_realtime() {
    return g_server.realtime;
}

void devfs_stop() {
    if (!g_server.se) return;
    fuse_session_exit(g_server.se);
    // A signal that lands just before the thread blocks in read is lost, so it is sent again every
    // 20 ms until the join succeeds.
    while (g_server.running) {
        pthread_kill(g_server.thread, SIGUSR1);
        // pthread_timedjoin_np takes an absolute CLOCK_REALTIME time, hence the explicit clock.
        const timespec until = common::deadline_in_ms(20, CLOCK_REALTIME);
        if (pthread_timedjoin_np(g_server.thread, nullptr, &until) == 0) g_server.running = false;
    }
    // Comes after the join, because the loop uses the session until it returns.
    fuse_session_unmount(g_server.se);
    fuse_session_destroy(g_server.se);
    g_server.se = nullptr;
}

}  // namespace sim
