// The simulated capture device behind the host V4L2 seam (v4l2_seam.h).
//
// A camera node on the host is a regular file "<root>/dev/videoN". Its
// text, re-read before every request, steers the device, one directive a
// line ('#' starts a comment):
//   fail <REQUEST> [<control id>]   the request fails with EIO
//                                   (S_INPUT, S_PARM, S_FMT, REQBUFS,
//                                   QUERYBUF, QBUF, DQBUF, STREAMON,
//                                   STREAMOFF, S_CTRL, G_CTRL, MMAP)
//   stall                           no frame is delivered
//   grant <n>                       REQBUFS grants n buffers
//   ctrl <id> <value>               a control's value when the node opens
//   jump <seconds>                  frames captured after the line is read
//                                   are stamped that much later (the lines
//                                   add up): a long recording in seconds
// Every request the device takes is appended to "<node>.log", one line
// each, e.g. "S_CTRL 0x009a0914 1" or "STREAMON".
//
// Frames are YU12 at the requested size and rate. The top eighth of the
// picture holds the frame's sequence number as 16 grey cells (white = 1,
// most significant bit left); the rest moves from frame to frame.
#pragma once

#include <cstdint>

extern "C" {

// Draws test frame `counter` into the three planes (luma stride = width,
// chroma stride = width / 2).
void vcam_draw_frame(uint8_t *y, uint8_t *u, uint8_t *v, int width, int height, uint32_t counter);

// Reads the counter back from a luma plane (low 16 bits), -1 if the cells
// are not clearly black or white.
int vcam_read_counter(const uint8_t *y, int width, int height, int stride);

}  // extern "C"
