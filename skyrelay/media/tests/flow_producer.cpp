// Stands in for the flow program: publishes frames of the downward camera
// the way it does, in the caller's IPC namespace and the board root's
// physical arena.
//
//   flow_producer [width] [height] [fps] [frames]   (320 240 30 0 = forever)
//
// Writes the camera descriptor (segment 778: width, height, fps and "YU12"
// at bytes 12-27), then per frame: lock (P on 2234, SEM_UNDO), the 68-byte
// frame record into segment 777 (index, timestamp, physical address at 52),
// unlock, announce (V on 2235, no SEM_UNDO). The picture is bright on the
// left half and dark on the right (unlike the main camera's test frames).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>

#include "common/deadline.h"
#include "platform/phys_mem.h"

namespace {

void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int sem_set(key_t key, int initial) {
    int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0666);
    if (id >= 0) {
        semctl(id, 0, SETVAL, initial);
        return id;
    }
    return semget(key, 1, IPC_CREAT | 0666);
}

bool sem_step(int id, short delta, short flags) {
    struct sembuf op = {0, delta, flags};
    while (semop(id, &op, 1) != 0)
        if (errno != EINTR) return false;
    return true;
}

uint8_t *segment(key_t key) {
    int id = shmget(key, 1024, IPC_CREAT | 0);
    void *p = id < 0 ? (void *)-1 : shmat(id, nullptr, 0);
    return p == (void *)-1 ? nullptr : static_cast<uint8_t *>(p);
}

}  // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    uint32_t w = argc > 1 ? (uint32_t)atoi(argv[1]) : 320,
             h = argc > 2 ? (uint32_t)atoi(argv[2]) : 240;
    uint32_t fps = argc > 3 ? (uint32_t)atoi(argv[3]) : 30;
    long frames = argc > 4 ? atol(argv[4]) : 0;
    int lock = sem_set(2234, 1), count = sem_set(2235, 0);
    uint8_t *record = segment(777), *desc = segment(778);
    if (lock < 0 || count < 0 || record == nullptr || desc == nullptr) {
        fprintf(stderr, "flow_producer: IPC objects: %s\n", strerror(errno));
        return 1;
    }
    size_t size = (size_t)w * h * 3 / 2;
    uint32_t phys[4];
    for (int i = 0; i < 4; i++) {
        uint8_t *v = static_cast<uint8_t *>(phys_mem_alloc(size, &phys[i]));
        if (v == nullptr) return 1;
        for (uint32_t r = 0; r < h; r++) {
            memset(v + (size_t)r * w, 220, w / 2);
            memset(v + (size_t)r * w + w / 2, 30, w - w / 2);
        }
        memset(v + (size_t)w * h, 128, size - (size_t)w * h);
    }
    put32(desc + 12, w);
    put32(desc + 16, h);
    put32(desc + 20, fps);
    memcpy(desc + 24, "YU12", 4);
    printf("flow_producer: %ux%u at %u frames/s\n", w, h, fps);
    struct timespec next;
    clock_gettime(CLOCK_MONOTONIC, &next);
    long period = 1000000000L / (fps > 0 ? fps : 30);
    for (long n = 0; frames == 0 || n < frames; n++) {
        uint8_t rec[68] = {};
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        put32(rec + 0, (uint32_t)(n % 4));
        put32(rec + 4, 1);
        put32(rec + 20, (uint32_t)now.tv_sec);
        put32(rec + 24, (uint32_t)(now.tv_nsec / 1000));
        put32(rec + 44, (uint32_t)n);
        put32(rec + 52, phys[n % 4]);
        put32(rec + 56, (uint32_t)size);
        if (!sem_step(lock, -1, SEM_UNDO)) return 1;
        memcpy(record, rec, sizeof rec);
        sem_step(lock, 1, SEM_UNDO);
        sem_step(count, 1, 0);
        next = common::ts_add_ns(next, period);
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    printf("flow_producer: done\n");
    return 0;
}
