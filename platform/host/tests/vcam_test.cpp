// The simulated capture device, driven through the seam exactly as a V4L2
// client drives a kernel node.
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

#include "platform/phys_mem.h"
#include "platform/v4l2_seam.h"
#include "platform/vcam.h"
#include "test_root.h"

namespace {

// The seam simulates only regular files named "video" plus digits, so the name matters as much as
// the place.
std::string node(int n) {
    return test_root::path("/dev/video" + std::to_string(n));
}

// Opening the stream truncates the file, so the new text replaces all earlier steering. An empty
// text still creates the node.
void write_node(int n, const std::string &text) {
    std::ofstream(node(n)) << text;
}

std::string read_log(int n) {
    std::ifstream f(node(n) + ".log");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// A small capture client. The constructor runs the set-up in driver order (input, rate, format,
// buffers, mapping, queueing) but does not start streaming. It reports nothing itself: tests look
// at fd and at the number of maps.
struct Capture {
    int fd = -1;
    std::vector<std::pair<void *, size_t>> maps;
    uint32_t width, height;

    Capture(int n, uint32_t w, uint32_t h, uint32_t fps, uint32_t count) : width(w), height(h) {
        fd = v4l2_seam_open(node(n).c_str(), O_RDWR);
        if (fd < 0) return;
        int input = 0;
        v4l2_seam_ioctl(fd, VIDIOC_S_INPUT, &input);
        struct v4l2_streamparm parm {};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.capturemode = V4L2_MODE_VIDEO;
        // The field is the time per frame, so 30 frames/s is written as 1/30 of a second.
        parm.parm.capture.timeperframe = {1, fps};
        v4l2_seam_ioctl(fd, VIDIOC_S_PARM, &parm);
        struct v4l2_format fmt {};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = w;
        fmt.fmt.pix.height = h;
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        struct v4l2_pix_format *sub = v4l2_seam_subchannel(&fmt);
        sub->width = 320;
        sub->height = 240;
        v4l2_seam_ioctl(fd, VIDIOC_S_FMT, &fmt);
        struct v4l2_requestbuffers req {};
        req.count = count;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        if (v4l2_seam_ioctl(fd, VIDIOC_REQBUFS, &req) != 0) return;
        // REQBUFS has overwritten req.count with the number granted, which can differ from the
        // number asked for.
        for (uint32_t i = 0; i < req.count; i++) {
            struct v4l2_buffer b {};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            v4l2_seam_ioctl(fd, VIDIOC_QUERYBUF, &b);
            void *p = v4l2_seam_mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                                     b.m.offset);
            // next() looks mappings up by buffer index, which works as long as no mapping before
            // it failed.
            if (p != MAP_FAILED) maps.emplace_back(p, b.length);
            // Queued before streaming starts, so the first frames already have a buffer to go to.
            v4l2_seam_ioctl(fd, VIDIOC_QBUF, &b);
        }
    }
    // Streaming stops before the mappings go, and the descriptor is closed last because STREAMOFF
    // needs it.
    ~Capture() {
        if (fd < 0) return;
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        v4l2_seam_ioctl(fd, VIDIOC_STREAMOFF, &type);
        for (auto &m : maps) v4l2_seam_munmap(m.first, m.second);
        v4l2_seam_close(fd);
    }
    int stream_on() {
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        return v4l2_seam_ioctl(fd, VIDIOC_STREAMON, &type);
    }
    // Waits for readability, dequeues and re-queues; returns the counter
    // drawn in the picture or -1.
    int next(struct v4l2_buffer *out = nullptr, int timeout_ms = 1000) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(fd, &set);
        // Splits milliseconds into seconds and microseconds: 300 becomes {0, 300000}, 1000 becomes
        // {1, 0}.
        struct timeval tv = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        if (v4l2_seam_select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return -1;
        struct v4l2_buffer b {};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (v4l2_seam_ioctl(fd, VIDIOC_DQBUF, &b) != 0) return -1;
        // The driver reports the buffer's physical address in m.offset, so the picture can be
        // reached without the mapping.
        const uint8_t *y =
            static_cast<const uint8_t *>(phys_mem_to_virt(b.m.offset, width * height * 3 / 2));
        int counter = vcam_read_counter(y, (int)width, (int)height, (int)width);
        // The mapping and the physical address show the same bytes.
        if (y == nullptr || memcmp(y, maps.at(b.index).first, width * height) != 0) counter = -2;
        if (out != nullptr) *out = b;
        // After this the driver may draw into the buffer again, so counter and comparison have to
        // be finished by now.
        v4l2_seam_ioctl(fd, VIDIOC_QBUF, &b);
        return counter;
    }
};

}  // namespace

TEST(Vcam, DeliversNumberedFramesAtTheRequestedSizeAndRate) {
    write_node(0, "");
    Capture cap(0, 1632, 928, 30, 4);
    ASSERT_GE(cap.fd, 0);
    ASSERT_EQ(cap.maps.size(), 4u);
    ASSERT_EQ(cap.stream_on(), 0);
    std::vector<int> counters;
    struct v4l2_buffer first {
    }, last{};
    // `last` is overwritten by each call after the first and ends up describing the twelfth frame.
    for (int i = 0; i < 12; i++) counters.push_back(cap.next(i == 0 ? &first : &last));
    for (size_t i = 0; i < counters.size(); i++) {
        ASSERT_GE(counters[i], 0) << i;
        if (i > 0) {
            // Numbers must grow but may skip, since the device drops a frame when no buffer is
            // queued.
            EXPECT_GT(counters[i], counters[i - 1]);
        }
    }
    EXPECT_EQ((uint32_t)counters.back(), last.sequence);
    double secs = (double)(last.timestamp.tv_sec - first.timestamp.tv_sec) +
                  (double)(last.timestamp.tv_usec - first.timestamp.tv_usec) / 1e6;
    // Dividing by the sequence difference instead of the eleven intervals received keeps dropped
    // frames from lowering the measured rate.
    double rate = (double)(last.sequence - first.sequence) / secs;
    EXPECT_NEAR(rate, 30.0, 3.0);
    std::string log = read_log(0);
    EXPECT_NE(log.find("S_INPUT 0"), std::string::npos);
    EXPECT_NE(log.find("S_PARM mode=2 fps=30/1"), std::string::npos);
    EXPECT_NE(log.find("S_FMT 1632x928 YU12 sub=320x240"), std::string::npos);
    EXPECT_NE(log.find("REQBUFS 4"), std::string::npos);
    EXPECT_NE(log.find("STREAMON"), std::string::npos);
}

TEST(Vcam, FailsOrStallsWhenTheNodeSaysSo) {
    // The second line names one control by its id, 0x00980901, which is the contrast control; the
    // key must have eight hex digits to match.
    write_node(1, "fail S_FMT\nfail S_CTRL 0x00980901\n");
    int fd = v4l2_seam_open(node(1).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    struct v4l2_format fmt {};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = 640;
    fmt.fmt.pix.height = 480;
    errno = 0;
    EXPECT_EQ(v4l2_seam_ioctl(fd, VIDIOC_S_FMT, &fmt), -1);
    EXPECT_EQ(errno, EIO);
    struct v4l2_control c = {V4L2_CID_CONTRAST, 12};
    EXPECT_EQ(v4l2_seam_ioctl(fd, VIDIOC_S_CTRL, &c), -1) << "the named control fails";
    c = {V4L2_CID_EXPOSURE, 900};
    EXPECT_EQ(v4l2_seam_ioctl(fd, VIDIOC_S_CTRL, &c), 0) << "others do not";
    // The value is reset to 0, so the 900 read back must come from the device.
    c = {V4L2_CID_EXPOSURE, 0};
    EXPECT_EQ(v4l2_seam_ioctl(fd, VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 900);
    c = {0x12345678, 1};
    EXPECT_EQ(v4l2_seam_ioctl(fd, VIDIOC_S_CTRL, &c), -1) << "unknown control";
    v4l2_seam_close(fd);
    EXPECT_NE(read_log(1).find("S_CTRL 0x00980911 900"), std::string::npos);

    // A stalled device stops delivering until the node is rewritten.
    write_node(2, "");
    Capture cap(2, 320, 240, 50, 2);
    ASSERT_EQ(cap.stream_on(), 0);
    EXPECT_GE(cap.next(), 0);
    write_node(2, "stall\n");
    // At 50 frames/s a tick comes every 20 ms, so 60 ms give the producer time to re-read the node
    // and see the stall.
    usleep(60 * 1000);
    // Takes out frames filled before the stall. A timeout of 0 only polls, so the loop ends once
    // nothing is waiting.
    while (cap.next(nullptr, 0) >= 0) {
    }
    EXPECT_EQ(cap.next(nullptr, 300), -1) << "stalled";
    // Any rewrite replaces the old steering, so a text with nothing but a comment ends the stall.
    write_node(2, "# running again\n");
    EXPECT_GE(cap.next(), 0);
}

TEST(Vcam, GrantsBuffersAndUnmapsOnlyWhatWasMapped) {
    write_node(3, "grant 2\n");
    Capture cap(3, 320, 240, 30, 4);
    ASSERT_EQ(cap.maps.size(), 2u) << "the driver granted two";
    EXPECT_EQ(v4l2_seam_munmap(nullptr, 4096), -1);
    int local = 0;
    EXPECT_EQ(v4l2_seam_munmap(&local, 4096), -1) << "never mapped";
    // The buffer is 115200 bytes long, so 111104 does not match the recorded length.
    EXPECT_EQ(v4l2_seam_munmap(cap.maps[0].first, cap.maps[0].second - 4096), -1) << "only whole";
    struct v4l2_buffer b {};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.index = 0;
    // The constructor queued buffer 0 and streaming never started, so the driver still owns it.
    EXPECT_EQ(v4l2_seam_ioctl(cap.fd, VIDIOC_QBUF, &b), -1) << "already queued";
    // A missing file is not a simulated node, so the call goes to plain open(), which fails.
    EXPECT_EQ(v4l2_seam_open(node(9).c_str(), O_RDWR), -1) << "no node, no camera";
}
