// Frames of the stand-in camera for the baseline pipeline: draws the same
// test pictures at the same rate and writes them, raw I420, to standard
// output; logs each frame's number and capture time (CLOCK_MONOTONIC, us,
// taken when the picture is complete, as the simulated camera stamps it):
//
//     frame_source <width> <height> <fps> <seconds> <capture log>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "common/deadline.h"
#include "platform/vcam.h"

int main(int argc, char **argv) {
    if (argc != 6) return 2;
    int w = atoi(argv[1]), h = atoi(argv[2]), fps = atoi(argv[3]);
    double seconds = atof(argv[4]);
    FILE *log = fopen(argv[5], "w");
    if (!log || w <= 0 || h <= 0 || fps <= 0) return 1;
    setvbuf(log, nullptr, _IOLBF, 0);
    std::vector<uint8_t> frame((size_t)w * (size_t)h * 3 / 2);
    uint8_t *y = frame.data(), *u = y + (size_t)w * h, *v = u + (size_t)w * h / 4;
    long period = 1000000000L / fps;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (uint32_t n = 0; n < (uint32_t)(seconds * fps); n++) {
        next = common::ts_add_ns(next, period);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        vcam_draw_frame(y, u, v, w, h, n);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        fprintf(log, "%u %lld\n", n, (long long)now.tv_sec * 1000000 + now.tv_nsec / 1000);
        size_t off = 0;
        while (off < frame.size()) {
            ssize_t k = write(1, frame.data() + off, frame.size() - off);
            if (k <= 0) return 0;
            off += (size_t)k;
        }
    }
    fclose(log);
    return 0;
}
