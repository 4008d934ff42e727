// Host V4L2 seam: libc for real nodes, the simulated capture device
// (vcam.h) for regular files named "videoN".
#include "platform/v4l2_seam.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

#include "platform/phys_mem.h"
#include "platform/vcam.h"
#include "common/deadline.h"

namespace {

// Upper limit for the requested count and for a "grant" line alike.
constexpr uint32_t kMaxBuffers = 8;

// One driver buffer in the physical arena. It is a plain handle: copies share the block, and
// free_buffers gives it back through phys. The producer draws through virt, while clients get phys
// as the buffer's offset.
struct SimBuffer {
    uint32_t phys = 0;
    uint32_t length = 0;
    uint8_t *virt = nullptr;
    bool queued = false;  // owned by the driver (queued or filled, not dequeued)
    struct timeval stamp {};
    uint32_t sequence = 0;
};

// The state of one open of a simulated node; opening the same file twice gives two independent
// devices. The mutex m guards what requests and the producer share. A buffer index is in `queued`,
// being drawn, in `done`, or with the application, and moves through these in that order.
struct Vcam {
    int fd = -1;  // eventfd: readable while filled buffers wait
    std::string node;
    std::string log;
    bool nonblock = false;

    std::mutex m;
    // Signalled when a filled buffer is added and when streaming stops, so a blocked dequeue
    // learns of both.
    std::condition_variable cv;

    // Steering, from the node's text.
    struct timespec cfg_mtime {};
    off_t cfg_size = -1;
    std::set<std::string> fail;  // "S_FMT", "S_CTRL 0x009a0914", ...
    bool stall = false;
    // 0 means no "grant" line, so the client's count is used.
    uint32_t grant = 0;
    int64_t jump_ns = 0;  // sum of the "jump" lines: added to every stamp

    std::map<uint32_t, int32_t> ctrls;
    int input = -1;
    uint32_t mode = V4L2_MODE_VIDEO;
    uint32_t fps = 30;
    uint32_t width = 640, height = 480, pixfmt = V4L2_PIX_FMT_YUV420;

    std::vector<SimBuffer> bufs;
    std::deque<uint32_t> queued;  // waiting to be filled
    std::deque<uint32_t> done;    // filled, waiting to be dequeued
    bool streaming = false;
    // Asks the producer to leave; it looks at this flag around its sleep.
    bool stop = false;
    std::thread producer;
    // Never reset, so numbering continues when the same open device streams a second time.
    uint32_t sequence = 0;
};

// Like the kernel's devices, the table outlives every user: it is never
// destroyed, so a process that exits while its camera threads still stream
// never tears it down under them.
std::mutex &g_table = *new std::mutex;
// Keyed by the descriptor the client holds, which is the device's eventfd. Guarded by g_table, as
// g_maps is.
std::map<int, std::shared_ptr<Vcam>> &g_devices = *new std::map<int, std::shared_ptr<Vcam>>;
// Address to length, for real and simulated nodes; v4l2_seam_munmap accepts nothing that is not
// listed here.
std::map<uintptr_t, size_t> &g_maps =
    *new std::map<uintptr_t, size_t>;  // mappings made through the seam

// Returns null for a descriptor that is not simulated. The shared pointer keeps the device alive
// for a call in progress while another thread closes it. The table lock is released on return;
// code here never holds it together with a device's m, so the two have no lock order to respect.
std::shared_ptr<Vcam> device(int fd) {
    std::lock_guard<std::mutex> lk(g_table);
    auto it = g_devices.find(fd);
    return it == g_devices.end() ? nullptr : it->second;
}

// Appends one line to the node's log, opening the file each time and ignoring failures. It can
// change errno, so requests log before they call fail_with.
void log_line(Vcam &cam, const char *fmt, ...) {
    char line[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof(line) - 1, fmt, ap);
    va_end(ap);
    if (n < 0) return;
    // vsnprintf returns the length it wanted, not what it stored. Given 255 bytes it stores at
    // most 254 characters, so a longer text is cut to 254 and the newline lands at index 254,
    // inside the array.
    if (n > (int)sizeof(line) - 2) n = (int)sizeof(line) - 2;
    line[n++] = '\n';
    int fd = open(cam.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    ssize_t w = write(fd, line, (size_t)n);
    (void)w;
    close(fd);
}

// Re-reads the node's text when it changed; call with cam.m held.
void load_config(Vcam &cam, bool at_open) {
    struct stat st;
    if (stat(cam.node.c_str(), &st) != 0) return;
    // Size and modification time together decide whether the text changed, which spares the
    // producer a parse on each tick.
    if (!at_open && st.st_size == cam.cfg_size && st.st_mtim.tv_sec == cam.cfg_mtime.tv_sec &&
        st.st_mtim.tv_nsec == cam.cfg_mtime.tv_nsec)
        return;
    cam.cfg_size = st.st_size;
    cam.cfg_mtime = st.st_mtim;
    // Steering is rebuilt from nothing, so a line removed from the file stops having effect.
    // Control values are kept, because clients may have set them since.
    cam.fail.clear();
    cam.stall = false;
    cam.grant = 0;
    cam.jump_ns = 0;
    FILE *f = fopen(cam.node.c_str(), "r");
    if (f == nullptr) return;
    char line[256];
    while (fgets(line, sizeof(line), f) != nullptr) {
        char *hash = strchr(line, '#');
        if (hash != nullptr) *hash = '\0';
        char word[32] = "", arg1[64] = "", arg2[64] = "";
        int n = sscanf(line, "%31s %63s %63s", word, arg1, arg2);
        // A blank line or one holding only a comment gives no word and is skipped.
        if (n < 1) continue;
        if (strcmp(word, "fail") == 0 && n >= 2) {
            std::string key = arg1;
            // Must equal the text that failing() builds: one space, then 0x and eight lower-case
            // hex digits. "S_CTRL 0x980901" would match nothing.
            if (n >= 3) key += " " + std::string(arg2);
            cam.fail.insert(key);
        } else if (strcmp(word, "stall") == 0) {
            cam.stall = true;
        } else if (strcmp(word, "jump") == 0 && n >= 2) {
            double s = strtod(arg1, nullptr);
            // Seconds to nanoseconds. Lines add up, so "jump 5" and "jump 10" shift stamps by 15
            // s; zero, negative and huge values are ignored.
            if (s > 0 && s < 1e7) cam.jump_ns += (int64_t)(s * 1e9);
        } else if (strcmp(word, "grant") == 0 && n >= 2) {
            cam.grant = (uint32_t)strtoul(arg1, nullptr, 0);
        } else if (strcmp(word, "ctrl") == 0 && n >= 3 && at_open) {
            // Read only at open, so that rewriting the node later does not undo values a client
            // has set. Base 0 accepts hex and decimal.
            cam.ctrls[(uint32_t)strtoul(arg1, nullptr, 0)] = (int32_t)strtol(arg2, nullptr, 0);
        }
    }
    fclose(f);
}

// A bare request name fails the request for each control; with an id appended it fails for that
// control alone.
bool failing(Vcam &cam, const char *request, uint32_t ctrl_id = 0) {
    if (cam.fail.count(request)) return true;
    if (ctrl_id != 0) {
        char key[64];
        snprintf(key, sizeof(key), "%s 0x%08x", request, ctrl_id);
        return cam.fail.count(key) != 0;
    }
    return false;
}

// Reports an error the way libc does, so callers see the same convention as with a real node.
int fail_with(int err) {
    errno = err;
    return -1;
}

// The producer sleeps until these values on CLOCK_MONOTONIC, so clock_now has to read that clock.
int64_t now_ns() {
    return common::ts_to_ns(common::clock_now());
}

// Body of the capture thread: one turn per frame period, each moving at most one buffer from
// `queued` to `done`. The period is computed once, which is enough because S_PARM is refused while
// streaming. At 30 frames/s it is 33333333 ns.
void produce(Vcam *cam) {
    int64_t period = 1000000000 / (cam->fps > 0 ? cam->fps : 30);
    int64_t next = now_ns() + period;
    std::unique_lock<std::mutex> lk(cam->m);
    while (!cam->stop) {
        lk.unlock();
        struct timespec ts = {(time_t)(next / 1000000000), (long)(next % 1000000000)};
        // Sleeping to an absolute time keeps drawing time from adding up as drift. After an
        // overrun the deadline has passed, the sleep returns at once and the thread catches up.
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        int64_t tick = next;  // the frame's capture time
        next += period;
        lk.lock();
        // stream_off may have set the flag during the sleep, when the lock was free.
        if (cam->stop) break;
        load_config(*cam, false);
        // A stall skips the tick before the number is taken, so numbering resumes without a gap. A
        // tick without a free buffer does use up a number, and the client sees the gap.
        if (cam->stall) continue;
        uint32_t seq = cam->sequence++;
        if (cam->queued.empty()) continue;  // no buffer: the frame is lost
        uint32_t idx = cam->queued.front();
        // From here until done.push_back the index is in neither list, but b.queued stays true, so
        // QBUF refuses it.
        cam->queued.pop_front();
        SimBuffer &b = cam->bufs[idx];
        uint32_t w = cam->width, h = cam->height;
        uint8_t *y = b.virt;
        // Drawing runs unlocked so that requests are not held up. This relies on REQBUFS being
        // refused while streaming: reallocating bufs would leave b and y dangling.
        lk.unlock();
        vcam_draw_frame(y, y + (size_t)w * h, y + (size_t)w * h + (size_t)(w / 2) * (h / 2), (int)w,
                        (int)h, seq);
        lk.lock();
        // The stamp is the planned tick, not the moment the drawing ended. The jump shifts the
        // stamp only, never the pacing. 2500000000 ns becomes 2 s and 500000 us.
        int64_t t = tick + cam->jump_ns;
        b.stamp.tv_sec = (time_t)(t / 1000000000);
        b.stamp.tv_usec = (suseconds_t)(t % 1000000000 / 1000);
        b.sequence = seq;
        cam->done.push_back(idx);
        uint64_t one = 1;
        // Adds one to the eventfd for each entry in `done`, under the same lock, so the descriptor
        // is readable exactly while a filled buffer waits.
        ssize_t wr = write(cam->fd, &one, sizeof(one));
        (void)wr;
        cam->cv.notify_all();
    }
}

// Stops the producer and takes every buffer back; call with cam.m held
// through `lk`, which is released while the thread is joined.
void stream_off(Vcam &cam, std::unique_lock<std::mutex> &lk) {
    if (cam.streaming) {
        cam.stop = true;
        cam.streaming = false;
        // The producer needs the lock to finish its turn and see the flag; joining with it held
        // would deadlock.
        lk.unlock();
        if (cam.producer.joinable()) cam.producer.join();
        lk.lock();
        cam.stop = false;
    }
    cam.queued.clear();
    cam.done.clear();
    // The buffers stay allocated but now belong to the application, which must queue them again
    // before the next start.
    for (auto &b : cam.bufs) b.queued = false;
    uint64_t v;
    // Each read takes one from the eventfd until it is empty; being non-blocking, it then fails
    // and ends the loop. Leftover counts would make select report frames that are gone.
    while (read(cam.fd, &v, sizeof(v)) > 0) {
    }
    // Wakes a blocked DQBUF, which then finds streaming off and returns EINVAL.
    cam.cv.notify_all();
}

// Call only once the producer has stopped, since it draws into these blocks.
void free_buffers(Vcam &cam) {
    for (auto &b : cam.bufs) phys_mem_free(b.phys);
    cam.bufs.clear();
}

// Answers two questions at once: a null result means the control is not supported, and `ok` tells
// whether the value is in range. Only white balance (0 to 9) and auto exposure (0 to 3) have a
// range; the others take any value.
const char *ctrl_name_check(uint32_t id, int32_t value, bool &ok) {
    ok = true;
    switch (id) {
        case V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE:
            ok = value >= 0 && value <= 9;
            return "white balance preset";
        case V4L2_CID_EXPOSURE_AUTO:
            ok = value >= 0 && value <= 3;
            return "exposure auto";
        case V4L2_CID_EXPOSURE:
            return "exposure";
        case V4L2_CID_AUTO_EXPOSURE_BIAS:
            return "exposure bias";
        case V4L2_CID_CONTRAST:
            return "contrast";
        case V4L2_CID_BRIGHTNESS:
            return "brightness";
        default:
            return nullptr;
    }
}

// The capture device's requests, one step each, entered with cam.m held
// through `lk` and the node's text re-read.

// What the device is.
int vcam_query_cap([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                   [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *cap = static_cast<struct v4l2_capability *>(arg);
    memset(cap, 0, sizeof(*cap));
    snprintf((char *)cap->driver, sizeof(cap->driver), "vcam");
    snprintf((char *)cap->card, sizeof(cap->card), "simulated csi");
    // V4L2_CAP_DEVICE_CAPS tells the client that device_caps is filled in.
    cap->capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
    cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return 0;
}

// Selects input 0, the only one.
int vcam_set_input([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                   [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    int index = *static_cast<int *>(arg);
    // Logged before the checks, so a refused request shows up in the log too.
    log_line(cam, "S_INPUT %d", index);
    if (failing(cam, "S_INPUT")) return fail_with(EIO);
    if (index != 0) return fail_with(EINVAL);
    cam.input = index;
    return 0;
}

// Capture mode and frame rate (clamped to 1..120 frames/s).
int vcam_set_parm([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                  [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *p = static_cast<struct v4l2_streamparm *>(arg);
    if (p->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail_with(EINVAL);
    struct v4l2_fract tpf = p->parm.capture.timeperframe;
    log_line(cam, "S_PARM mode=%u fps=%u/%u", p->parm.capture.capturemode, tpf.denominator,
             tpf.numerator);
    if (failing(cam, "S_PARM")) return fail_with(EIO);
    if (cam.streaming) return fail_with(EBUSY);
    if (p->parm.capture.capturemode != V4L2_MODE_VIDEO &&
        p->parm.capture.capturemode != V4L2_MODE_IMAGE)
        return fail_with(EINVAL);
    cam.mode = p->parm.capture.capturemode;
    // A zero in either field leaves the rate as it was, and the write-back below then reports that
    // rate.
    if (tpf.numerator > 0 && tpf.denominator > 0) {
        // Integer division rounds down: 30000/1001 gives 29, and 1/2 gives 0, which is raised to
        // 1.
        uint32_t fps = tpf.denominator / tpf.numerator;
        cam.fps = fps < 1 ? 1 : fps > 120 ? 120 : fps;
    }
    p->parm.capture.timeperframe.numerator = 1;
    p->parm.capture.timeperframe.denominator = cam.fps;
    return 0;
}

// Frame size, adjusted like a real driver instead of refused; always YU12.
int vcam_set_format([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                    [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *f = static_cast<struct v4l2_format *>(arg);
    if (f->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail_with(EINVAL);
    // The second size is only logged here; it changes neither the buffers nor the reply.
    struct v4l2_pix_format *sub = v4l2_seam_subchannel(f);
    log_line(cam, "S_FMT %ux%u %.4s sub=%ux%u", f->fmt.pix.width, f->fmt.pix.height,
             (const char *)&f->fmt.pix.pixelformat, sub->width, sub->height);
    if (failing(cam, "S_FMT")) return fail_with(EIO);
    if (cam.streaming) return fail_with(EBUSY);
    // Like real drivers, adjust what cannot be had instead of refusing.
    uint32_t w = f->fmt.pix.width, h = f->fmt.pix.height;
    // Width goes down to a multiple of 16 and height to an even number: 1000x481 becomes 992x480.
    // Both are then even, so the chroma planes are exact halves.
    w = w < 64 ? 64 : w > 4096 ? 4096 : w & ~15u;
    h = h < 48 ? 48 : h > 4096 ? 4096 : h & ~1u;
    // REQBUFS sizes its buffers from these fields, so a client has to set the format first, then
    // read back the size it really got.
    cam.width = w;
    cam.height = h;
    cam.pixfmt = V4L2_PIX_FMT_YUV420;
    f->fmt.pix.width = w;
    f->fmt.pix.height = h;
    f->fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    f->fmt.pix.field = V4L2_FIELD_NONE;
    f->fmt.pix.bytesperline = w;
    f->fmt.pix.sizeimage = w * h * 3 / 2;
    return 0;
}

// Allocates the driver buffers in the physical arena (at most four, or the granted count).
int vcam_request_buffers([[maybe_unused]] Vcam &cam,
                         [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                         [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *r = static_cast<struct v4l2_requestbuffers *>(arg);
    log_line(cam, "REQBUFS %u", r->count);
    if (failing(cam, "REQBUFS")) return fail_with(EIO);
    if (r->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || r->memory != V4L2_MEMORY_MMAP)
        return fail_with(EINVAL);
    if (cam.streaming) return fail_with(EBUSY);
    // Old buffers go first, so a count of 0 simply releases them all and succeeds.
    free_buffers(cam);
    // The count is capped at kMaxBuffers: 20 becomes 8. A "grant" line replaces the count, upwards
    // as well as downwards, unless the client is releasing its buffers.
    uint32_t n = r->count > kMaxBuffers ? kMaxBuffers : r->count;
    if (cam.grant != 0 && r->count != 0) n = cam.grant > kMaxBuffers ? kMaxBuffers : cam.grant;
    uint32_t size = cam.width * cam.height * 3 / 2;
    for (uint32_t i = 0; i < n; i++) {
        SimBuffer b;
        b.virt = static_cast<uint8_t *>(phys_mem_alloc(size, &b.phys));
        if (b.virt == nullptr) {
            // All or nothing: one failed allocation gives back those already made in this call.
            free_buffers(cam);
            return fail_with(ENOMEM);
        }
        b.length = size;
        cam.bufs.push_back(b);
    }
    // Tells the client how many it really got; it must loop over this number.
    r->count = n;
    return 0;
}

// A buffer's length and physical address.
int vcam_query_buffer([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                      [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *b = static_cast<struct v4l2_buffer *>(arg);
    if (failing(cam, "QUERYBUF")) return fail_with(EIO);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= cam.bufs.size())
        return fail_with(EINVAL);
    const SimBuffer &sb = cam.bufs[b->index];
    b->memory = V4L2_MEMORY_MMAP;
    b->length = sb.length;
    b->m.offset = sb.phys;  // this driver reports the physical address here
    // Set for filled buffers that have not been dequeued as well, since those are still the
    // driver's.
    b->flags = sb.queued ? V4L2_BUF_FLAG_QUEUED : 0;
    b->field = V4L2_FIELD_NONE;
    return 0;
}

// Hands a buffer to the driver.
int vcam_queue_buffer([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                      [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *b = static_cast<struct v4l2_buffer *>(arg);
    if (failing(cam, "QBUF")) return fail_with(EIO);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || b->index >= cam.bufs.size())
        return fail_with(EINVAL);
    SimBuffer &sb = cam.bufs[b->index];
    // Queueing twice would put the index in the list twice and let the producer draw into a buffer
    // the client has already taken.
    if (sb.queued) return fail_with(EINVAL);
    // Allowed before STREAMON; the buffers then wait in order for the first ticks.
    sb.queued = true;
    cam.queued.push_back(b->index);
    return 0;
}

// The oldest filled buffer; waits for one unless the node is non-blocking.
int vcam_dequeue_buffer([[maybe_unused]] Vcam &cam,
                        [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                        [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *b = static_cast<struct v4l2_buffer *>(arg);
    if (failing(cam, "DQBUF")) return fail_with(EIO);
    if (b->type != V4L2_BUF_TYPE_VIDEO_CAPTURE) return fail_with(EINVAL);
    // The loop re-checks after each wake-up, as another thread may have taken the frame or
    // streaming may have stopped. Testing `streaming` first keeps a stopped device from blocking
    // forever.
    while (cam.done.empty()) {
        if (!cam.streaming) return fail_with(EINVAL);
        if (cam.nonblock) return fail_with(EAGAIN);
        // Releases cam.m while waiting, which lets the producer fill a buffer.
        cam.cv.wait(lk);
    }
    uint32_t idx = cam.done.front();
    cam.done.pop_front();
    uint64_t v;
    // Takes one count off the eventfd to keep it in step with `done`.
    ssize_t rd = read(cam.fd, &v, sizeof(v));
    (void)rd;
    SimBuffer &sb = cam.bufs[idx];
    // The client owns the buffer from here; the producer cannot pick it until it is queued again.
    sb.queued = false;
    b->index = idx;
    b->memory = V4L2_MEMORY_MMAP;
    b->bytesused = cam.width * cam.height * 3 / 2;
    b->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC;
    b->field = V4L2_FIELD_NONE;
    b->timestamp = sb.stamp;
    b->sequence = sb.sequence;
    b->m.offset = sb.phys;
    b->length = sb.length;
    return 0;
}

// Starts the producer thread.
int vcam_stream_on([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                   [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    log_line(cam, "STREAMON");
    if (failing(cam, "STREAMON")) return fail_with(EIO);
    if (cam.bufs.empty()) return fail_with(EINVAL);
    // A repeated start succeeds without making a second thread.
    if (cam.streaming) return 0;
    cam.streaming = true;
    cam.stop = false;
    // The thread gets a bare pointer, so it must be joined before the device goes; v4l2_seam_close
    // does that through stream_off.
    cam.producer = std::thread(produce, &cam);
    return 0;
}

// Stops streaming; every buffer returns to the application.
int vcam_stream_off_request([[maybe_unused]] Vcam &cam,
                            [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                            [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    log_line(cam, "STREAMOFF");
    // A steered failure leaves the stream running. Closing still stops it, because close calls
    // stream_off directly.
    if (failing(cam, "STREAMOFF")) return fail_with(EIO);
    stream_off(cam, lk);
    return 0;
}

// Sets or reads one of the supported controls.
int vcam_control([[maybe_unused]] Vcam &cam, [[maybe_unused]] std::unique_lock<std::mutex> &lk,
                 [[maybe_unused]] unsigned long request, [[maybe_unused]] void *arg) {
    auto *c = static_cast<struct v4l2_control *>(arg);
    bool set = request == VIDIOC_S_CTRL;
    bool ok;
    const char *name = ctrl_name_check(c->id, c->value, ok);
    if (set) {
        log_line(cam, "S_CTRL 0x%08x %d", c->id, c->value);
    }
    // Comes before the checks of id and value, so steering decides the error even for an unknown
    // control.
    if (failing(cam, set ? "S_CTRL" : "G_CTRL", c->id)) return fail_with(EIO);
    if (name == nullptr) return fail_with(EINVAL);
    if (set) {
        // The previous value stays in place when the new one is out of range. Reads ignore `ok`,
        // as their incoming value means nothing.
        if (!ok) return fail_with(ERANGE);
        cam.ctrls[c->id] = c->value;
    } else {
        auto it = cam.ctrls.find(c->id);
        c->value = it == cam.ctrls.end() ? 0 : it->second;
        log_line(cam, "G_CTRL 0x%08x %d", c->id, c->value);
    }
    return 0;
}

typedef int (*vcam_request_fn)(Vcam &, std::unique_lock<std::mutex> &, unsigned long, void *);
struct vcam_request_t {
    unsigned long request;
    vcam_request_fn fn;
};

// Dispatch table for sim_ioctl. Handlers share one signature for its sake; S_CTRL and G_CTRL share
// a handler that tells them apart by the request number.
const vcam_request_t kRequests[] = {
    {VIDIOC_QUERYCAP, vcam_query_cap},      {VIDIOC_S_INPUT, vcam_set_input},
    {VIDIOC_S_PARM, vcam_set_parm},         {VIDIOC_S_FMT, vcam_set_format},
    {VIDIOC_REQBUFS, vcam_request_buffers}, {VIDIOC_QUERYBUF, vcam_query_buffer},
    {VIDIOC_QBUF, vcam_queue_buffer},       {VIDIOC_DQBUF, vcam_dequeue_buffer},
    {VIDIOC_STREAMON, vcam_stream_on},      {VIDIOC_STREAMOFF, vcam_stream_off_request},
    {VIDIOC_S_CTRL, vcam_control},          {VIDIOC_G_CTRL, vcam_control},
};

// Runs one request under the device's lock, which only a waiting DQBUF and stream_off release on
// the way. Re-reading the node first makes new steering apply to the very next request. An
// unlisted request gets ENOTTY, as from a kernel driver.
int sim_ioctl(Vcam &cam, unsigned long request, void *arg) {
    std::unique_lock<std::mutex> lk(cam.m);
    load_config(cam, false);
    for (const vcam_request_t &r : kRequests) {
        if (r.request == request) return r.fn(cam, lk, request, arg);
    }
    return fail_with(ENOTTY);
}

// True for a regular file whose last path component is "video" followed by digits only. "video0"
// passes; "video", "video0.log" and a real device node do not.
bool is_sim_node(const char *path) {
    struct stat st;
    if (stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const char *base = strrchr(path, '/');
    base = base == nullptr ? path : base + 1;
    if (strncmp(base, "video", 5) != 0 || base[5] == '\0') return false;
    for (const char *p = base + 5; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace

extern "C" {

struct v4l2_pix_format *v4l2_seam_subchannel(struct v4l2_format *fmt) {
    static_assert(sizeof(fmt->fmt.raw_data) >= 2 * sizeof(struct v4l2_pix_format) + 8, "no room");
    // The second picture format lies behind the first in the union's raw bytes, rounded up to a
    // multiple of 8: a 50-byte struct would put it at 56.
    size_t at = (sizeof(struct v4l2_pix_format) + 7) & ~(size_t)7;
    return reinterpret_cast<struct v4l2_pix_format *>(fmt->fmt.raw_data + at);
}

int v4l2_seam_open(const char *path, int flags) {
    if (!is_sim_node(path)) return open(path, flags);
    auto cam = std::make_shared<Vcam>();
    // In semaphore mode a read takes one count instead of all, giving one count per filled buffer.
    // Non-blocking reads are what let stream_off drain it. As a real descriptor it also works with
    // select.
    cam->fd = eventfd(0, EFD_NONBLOCK | EFD_SEMAPHORE | EFD_CLOEXEC);
    if (cam->fd < 0) return -1;
    cam->node = path;
    cam->log = std::string(path) + ".log";
    cam->nonblock = (flags & O_NONBLOCK) != 0;
    // Defaults go in before the node is read, so its "ctrl" lines can override them.
    cam->ctrls = {{V4L2_CID_AUTO_N_PRESET_WHITE_BALANCE, 1},
                  {V4L2_CID_EXPOSURE_AUTO, 0},
                  {V4L2_CID_EXPOSURE, 800},
                  {V4L2_CID_AUTO_EXPOSURE_BIAS, 0},
                  {V4L2_CID_CONTRAST, 12},
                  {V4L2_CID_BRIGHTNESS, 0}};
    {
        std::lock_guard<std::mutex> lk(cam->m);
        load_config(*cam, true);
        log_line(*cam, "OPEN");
    }
    std::lock_guard<std::mutex> lk(g_table);
    // Entered last, so other threads can only find a device that is fully set up.
    g_devices[cam->fd] = cam;
    return cam->fd;
}

int v4l2_seam_close(int fd) {
    std::shared_ptr<Vcam> cam;
    {
        std::lock_guard<std::mutex> lk(g_table);
        auto it = g_devices.find(fd);
        if (it == g_devices.end()) return close(fd);
        cam = it->second;
        // Removed before the teardown, so later calls with this number no longer reach the device.
        g_devices.erase(it);
    }
    {
        std::unique_lock<std::mutex> lk(cam->m);
        // The producer must be joined before its buffers are freed, as it draws into them.
        stream_off(*cam, lk);
        free_buffers(*cam);
        log_line(*cam, "CLOSE");
    }
    // Closed last: were the number free earlier, the system could reuse it while the producer
    // still writes to it.
    return close(fd);
}

int v4l2_seam_ioctl(int fd, unsigned long request, void *arg) {
    std::shared_ptr<Vcam> cam = device(fd);
    if (cam == nullptr) return ioctl(fd, request, arg);
    if (arg == nullptr) return fail_with(EFAULT);
    return sim_ioctl(*cam, request, arg);
}

// For a simulated node `offset` is the physical address that QUERYBUF reported. It is turned into
// an offset in the arena's file, and that file is mapped, so client and producer share the same
// bytes.
void *v4l2_seam_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    std::shared_ptr<Vcam> cam = device(fd);
    void *p;
    if (cam == nullptr) {
        p = mmap(addr, length, prot, flags, fd, offset);
    } else {
        std::unique_lock<std::mutex> lk(cam->m);
        // The offset must be the start of a current buffer; a shorter length is accepted, a longer
        // one or an address inside a buffer is not.
        bool known = false;
        for (const auto &b : cam->bufs)
            if ((off_t)b.phys == offset && length <= b.length) known = true;
        int64_t off = known ? phys_mem_offset((uint32_t)offset, length) : -1;
        if (failing(*cam, "MMAP") || off < 0) {
            errno = EINVAL;
            return MAP_FAILED;
        }
        p = mmap(addr, length, prot, flags, phys_mem_fd(), (off_t)off);
    }
    if (p != MAP_FAILED) {
        std::lock_guard<std::mutex> lk(g_table);
        g_maps[(uintptr_t)p] = length;
    }
    return p;
}

int v4l2_seam_munmap(void *addr, size_t length) {
    {
        std::lock_guard<std::mutex> lk(g_table);
        auto it = g_maps.find((uintptr_t)addr);
        // Only what this seam mapped can be unmapped, and only whole.
        if (it == g_maps.end() || it->second != length) return fail_with(EINVAL);
        // Erased before unmapping: once the range is free, another thread could map the same
        // address, and a late erase would remove its record.
        g_maps.erase(it);
    }
    return munmap(addr, length);
}

int v4l2_seam_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                     struct timeval *timeout) {
    // No special case is needed, since a simulated device's descriptor is an eventfd that becomes
    // readable with each filled buffer.
    return select(nfds, readfds, writefds, exceptfds, timeout);
}

}  // extern "C"
