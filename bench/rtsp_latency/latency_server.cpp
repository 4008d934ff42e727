// Sending end of the live-view latency bench: the live path of Skyrelay
// (camera, live-view encoder, RTSP live server) in one process, plus a
// second consumer of the camera that logs, for every frame, the frame
// number drawn into it and its capture time (CLOCK_MONOTONIC, us):
//
//     latency_server <capture log>
//
// Runs under a DRONE_ROOT with the simulated camera; ends on SIGTERM.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include "frame_counter.h"
#include "media/camera.h"
#include "media/frame_encode.h"
#include "media/live_image_trans.h"
#include "platform/phys_mem.h"

static FILE *s_log;

static void *stamp_routine(void *) {
    camera_device_t *cam = camera_get_video_device(0);
    for (;;) {
        camera_frame_t f;
        if (camera_wait_frame(cam, &f) != 0) continue;
        int32_t w = 0, h = 0;
        camera_video_format(cam, &w, &h, nullptr);
        size_t luma = (size_t)w * (size_t)h;
        const uint8_t *y = (const uint8_t *)phys_mem_to_virt(f.phys_addr, luma);
        int n = bench_read_counter(y, w, h, w);
        fprintf(s_log, "%d %lld\n", n, (long long)(f.tv_sec * 1000000 + f.tv_usec));
    }
    return nullptr;
}

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    setvbuf(stdout, nullptr, _IOLBF, 0);
    s_log = fopen(argv[1], "w");
    if (!s_log) return 1;
    setvbuf(s_log, nullptr, _IOLBF, 0);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    camera_mgr_init();
    frame_encode_init();
    if (image_trans_camera_init(0) != 0) return 1;
    image_trans_liver_init();
    pthread_t t;
    pthread_create(&t, nullptr, stamp_routine, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
    fflush(s_log);
    _exit(0);
}
