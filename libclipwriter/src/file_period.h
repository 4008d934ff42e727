// The file period rule: a period of `duration` seconds ends with the first
// frame whose presentation time is at least duration x 1000 + 5000 / fps
// milliseconds after the period's start (half a frame of margin at 30
// frames/s: 900 166 ms for 900 s).
#pragma once

#include <stdint.h>

inline bool clip_period_ends(int64_t pts, int64_t start, int32_t duration, int32_t fps) {
    if (duration <= 0 || fps <= 0) return false;
    return pts - start >= (int64_t)duration * 1000 + 5000 / fps;
}
