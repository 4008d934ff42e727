// The one place where the camera code reaches the kernel's V4L2 interface.
//
// On the board these are the plain libc calls. On the host a node whose
// board path is a regular file named "videoN" is a simulated capture device
// (vcam.h): the file's text configures it and "<node>.log" records the
// requests it took. Any other path is passed to libc.
#pragma once

#include <cstddef>
#include <linux/videodev2.h>
#include <sys/select.h>
#include <sys/types.h>

extern "C" {

int v4l2_seam_open(const char *path, int flags);
int v4l2_seam_close(int fd);
int v4l2_seam_ioctl(int fd, unsigned long request, void *arg);
void *v4l2_seam_mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
int v4l2_seam_munmap(void *addr, size_t length);
int v4l2_seam_select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
                     struct timeval *timeout);

// The capture driver's second output ("sub-channel") requested together
// with the main format by VIDIOC_S_FMT. The board's kernel carries it as a
// pointer in the pixel format; here it rides in the format's spare bytes
// after the pixel format. Zero width means none.
struct v4l2_pix_format *v4l2_seam_subchannel(struct v4l2_format *fmt);

}  // extern "C"

// Capture modes of the board's capture driver (v4l2_captureparm.capturemode).
#define V4L2_MODE_VIDEO 2
#define V4L2_MODE_IMAGE 3
