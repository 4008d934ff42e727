// Test feeder for the live server: a stand-in for the live-view encoder that
// encodes synthetic frames with libx264 and hands them over through the
// midLiver interface with the same ready/trigger/sent pacing.
//
//   rtsp_feed [width height fps]
//
// Each frame carries its number as 16 blocks of 16x16 pixels along the top
// left edge of the luma plane (bit 15 first; white = 1, black = 0).
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <stdint.h>
#include <x264.h>

#include "common/deadline.h"
#include "media/rtsp_midliver.h"

namespace {

// Runs a paced encoder thread whose life is driven by the server's status callbacks. The start
// status opens the encoder, hands over the stream header and starts the thread; the quit status
// joins it and frees what it used. In between, the thread encodes a frame, waits on s_ready for a
// request, calls midLiverTrigger and waits on s_sent until send_frame has dealt with the frame.
// s_lock serialises start, stop and header requests, while s_frame passes to the reader without
// it, ordered by the trigger and s_sent.
int s_width = 1280, s_height = 720, s_fps = 30;
pthread_mutex_t s_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_t s_thread;
volatile bool s_running;
bool s_active;
sem_t s_ready, s_sent;
x264_t *s_enc;
uint8_t *s_frame;  // current encoded frame
int s_frame_len;
uint8_t *s_header;
int s_header_len;
int s_starts;
unsigned s_trigger_id;

// Waits in slices of 100 ms so that a cleared s_running is noticed even when no post arrives;
// false means the feed is stopping. The deadline is taken on CLOCK_REALTIME because sem_timedwait
// measures against that clock.
bool timed_sem_wait(sem_t *s) {
    while (s_running) {
        const struct timespec ts = common::deadline_in_ms(100, CLOCK_REALTIME);
        if (sem_timedwait(s, &ts) == 0) return true;
    }
    return false;
}

void draw_counter(x264_picture_t *pic, unsigned n) {
    memset(pic->img.plane[0], 128, (size_t)s_width * (size_t)s_height);
    memset(pic->img.plane[1], 128, (size_t)(s_width / 2) * (size_t)(s_height / 2));
    memset(pic->img.plane[2], 128, (size_t)(s_width / 2) * (size_t)(s_height / 2));
    for (int bit = 0; bit < 16; bit++) {
        // Frame 5 is binary 101, so blocks 13 and 15 are white and the rest black. Bits above 15
        // are not drawn, so the number shown wraps after 65535. The blocks need a picture at least
        // 256 pixels wide and 16 high.
        uint8_t v = (n >> (15 - bit)) & 1 ? 235 : 16;
        for (int y = 0; y < 16; y++)
            memset(pic->img.plane[0] + (size_t)y * (size_t)s_width + (size_t)bit * 16, v, 16);
    }
}

void *encode_routine(void *) {
    x264_picture_t pic, out;
    x264_picture_alloc(&pic, X264_CSP_I420, s_width, s_height);
    unsigned n = 0;
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (s_running) {
        // Each deadline is derived from the previous one, not from the current time, so the time
        // spent encoding and waiting does not add up to drift. At 30 frames per second the step is
        // 33333333 ns.
        next = common::ts_add_ns(next, common::kNsPerSec / s_fps);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
        draw_counter(&pic, n);
        pic.i_pts = n++;
        x264_nal_t *nals;
        int nnal;
        int size = x264_encoder_encode(s_enc, &nals, &nnal, &pic, &out);
        if (size <= 0) continue;
        // x264 lays the payloads of one call out back to back, so the first pointer and the total
        // size cover the whole frame. That memory belongs to the encoder and lasts until its next
        // call, which is why the loop waits for s_sent before encoding again.
        s_frame = nals[0].p_payload;
        s_frame_len = size;
        if (!timed_sem_wait(&s_ready)) break;
        midLiverTrigger(s_trigger_id);
        if (!timed_sem_wait(&s_sent)) break;
        s_frame = nullptr;
    }
    x264_picture_clean(&pic);
    return nullptr;
}

x264_t *open_encoder() {
    x264_param_t p;
    x264_param_default_preset(&p, "ultrafast", "zerolatency");
    p.i_width = s_width;
    p.i_height = s_height;
    p.i_fps_num = (uint32_t)s_fps;
    p.i_fps_den = 1;
    p.i_keyint_max = 10;
    // Parameter sets stay out of the frames, so a client depends on the header handed over through
    // midLiverSetStreamHeader.
    p.b_repeat_headers = 0;
    p.b_annexb = 1;
    p.i_threads = 1;
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = 2560;
    x264_param_apply_profile(&p, "baseline");
    return x264_encoder_open(&p);
}

// The stream header alone, for a session description: an encoder opened
// for its headers and closed again (nothing is started).
void feed_header() {
    pthread_mutex_lock(&s_lock);
    if (!s_active) {
        x264_t *enc = open_encoder();
        x264_nal_t *nals;
        int nnal;
        int len = x264_encoder_headers(enc, &nals, &nnal);
        midliver_header_t h = {nals[0].p_payload, len};
        midLiverSetStreamHeader(&h);
        x264_encoder_close(enc);
    }
    pthread_mutex_unlock(&s_lock);
}

void feed_start() {
    pthread_mutex_lock(&s_lock);
    s_trigger_id = (unsigned)midLivergetTriggerId(MIDLIVER_TYPE_H264);
    if (!s_active) {
        s_enc = open_encoder();
        x264_nal_t *nals;
        int nnal;
        int len = x264_encoder_headers(s_enc, &nals, &nnal);
        s_header = (uint8_t *)malloc((size_t)len);
        memcpy(s_header, nals[0].p_payload, (size_t)len);
        s_header_len = len;
        sem_init(&s_ready, 0, 0);
        sem_init(&s_sent, 0, 0);
        s_running = true;
        s_active = true;
        s_starts++;
        // Started last, because the thread relies on the encoder, both semaphores and s_running
        // being set up.
        pthread_create(&s_thread, nullptr, encode_routine, nullptr);
        printf("feed start %d\n", s_starts);
    }
    midliver_header_t h = {s_header, s_header_len};
    midLiverSetStreamHeader(&h);
    pthread_mutex_unlock(&s_lock);
}

void feed_stop() {
    pthread_mutex_lock(&s_lock);
    if (s_active) {
        // Cleared first, so the thread stops at its next check of the flag; the posts shorten a
        // wait in progress. The semaphores and the encoder go after the join, since the thread
        // uses them until then.
        s_running = false;
        sem_post(&s_ready);
        sem_post(&s_sent);
        pthread_join(s_thread, nullptr);
        sem_destroy(&s_ready);
        sem_destroy(&s_sent);
        x264_encoder_close(s_enc);
        s_enc = nullptr;
        // The server holds its own copy of the header.
        free(s_header);
        s_header = nullptr;
        s_active = false;
        printf("feed stop\n");
    }
    pthread_mutex_unlock(&s_lock);
}

int status_cb(midliver_status_t *st) {
    switch (st->code) {
        case MIDLIVER_STATUS_H264_START:
            feed_start();
            break;
        case MIDLIVER_STATUS_H264_HEADER:
            feed_header();
            break;
        case MIDLIVER_STATUS_H264_QUIT:
            feed_stop();
            break;
        case MIDLIVER_STATUS_FRAME_REQ:
            sem_post(&s_ready);
            break;
        default:
            break;
    }
    return 0;
}

int send_frame(uint8_t *buf, unsigned int cap) {
    int n = 0;
    // A frame as large as the buffer or larger is dropped and 0 returned. s_sent is posted either
    // way, or the encoder thread would stay waiting for this frame.
    if (s_frame && (unsigned)s_frame_len < cap) {
        memcpy(buf, s_frame, (size_t)s_frame_len);
        n = s_frame_len;
    }
    sem_post(&s_sent);
    return n;
}

volatile sig_atomic_t s_quit;
void on_signal(int) {
    s_quit = 1;
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 4) {
        s_width = atoi(argv[1]);
        s_height = atoi(argv[2]);
        s_fps = atoi(argv[3]);
    }
    if (argc >= 5) midLiverSetReclaimSeconds((unsigned)atoi(argv[4]));
    signal(SIGTERM, on_signal);
    signal(SIGINT, on_signal);
    midLiverRegisterStatusCb(status_cb);
    midLiverRegisterFrameReader(send_frame, MIDLIVER_TYPE_H264);
    midLiverRegisterHeader(nullptr, nullptr, MIDLIVER_TYPE_H264);
    if (midLiverStart() != 0) return 1;
    while (!s_quit) {
        // "close" on stdin raises the close request, "clear" clears it.
        char line[64];
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        struct timeval tv = {0, 100000};
        if (select(1, &fds, nullptr, nullptr, &tv) == 1) {
            if (!fgets(line, sizeof line, stdin)) {
                // At end of input select keeps reporting stdin as readable, so this sleep keeps
                // the loop from spinning.
                usleep(100000);
                continue;
            }
            if (strncmp(line, "close", 5) == 0) {
                midLiverRequestClose();
                printf("close requested\n");
            } else if (strncmp(line, "clear", 5) == 0) {
                midLiverClearClose();
                printf("close cleared\n");
            }
        }
    }
    feed_stop();
    exit(0);
}
