// Cost of the positioning and magnetometer work of pilot:
//
//   BM_UwbFrame      one 42-byte UWB frame parsed byte by byte, filtered
//                    and turned into a sample (ns per frame)
//   BM_UwbCycle      one 2 ms cycle's share of the 50 Hz stream (about 4
//                    bytes) through the receiver, then loc_update
//   BM_IntdTag       one vision tag-grid message through intd_handle (the
//                    heaviest message kind)
//   BM_SphereFit3000 the least-squares sphere fit over 3000 samples (the
//                    worst cycle of a magnetometer calibration)
#include <benchmark/benchmark.h>

#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <vector>

#include "core/console.h"
#include "core/uart.h"
#include "sensing/hal.h"
#include "sensing/intd.h"
#include "sensing/links.h"
#include "sensing/loc.h"
#include "sensing/mag_fit.h"
#include "sensing/uwb_frame.h"

namespace {

std::vector<uint8_t> stream(int frames) {
    std::vector<uint8_t> out;
    for (int i = 0; i < frames; i++) {
        uint8_t f[UWB_FRAME_MAX];
        uwb_position_t p = {1.5f + 0.001f * i, -0.8f, 1.0f, 0, 0, 0};
        const size_t n = uwb_build_position(p, f);
        out.insert(out.end(), f, f + n);
    }
    return out;
}

void BM_UwbFrame(benchmark::State &state) {
    console_init();
    console_set_level(0);
    hal_get_driver(HAL_SLOT_UWB_DMD)->open();
    const std::vector<uint8_t> s = stream(256);
    loc_sample out{};
    size_t frame = 0;
    for (auto _ : state) {
        const uint8_t *f = &s[(frame++ % 256) * 42];
        benchmark::DoNotOptimize(hal_uwb_feed(0.02f, f, 42, &out));
    }
}
BENCHMARK(BM_UwbFrame);

// The receiver is fed directly (as the slot-11 read does with what the port
// received); loc_update then runs on a stand-in slot handing the sample on.
loc_sample g_last;
int g_have;
int pos_open() {
    return 1;
}
int pos_read(float, loc_sample *s) {
    if (!g_have) return 0;
    *s = g_last;
    g_have = 0;
    return 1;
}
const hal_pos_ops POS = {.read = pos_read};
const hal_driver_t STAND_IN = {.open = pos_open, .pos = &POS};

void BM_UwbCycle(benchmark::State &state) {
    console_init();
    console_set_level(0);
    const hal_driver_t *uwb = hal_get_driver(HAL_SLOT_UWB_DMD);
    uwb->open();
    hal_set_driver(HAL_SLOT_UWB_DMD, &STAND_IN);
    // The table is probed under an empty board root (no host device opens)
    // and, where allowed, in a private IPC namespace (its queues stay ours).
    char root[] = "/tmp/bench-pilot-loc-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("mkdtemp");
        return;
    }
    setenv("DRONE_ROOT", root, 1);
    unshare(CLONE_NEWIPC);
    hal_init();
    loc_init();
    const std::vector<uint8_t> s = stream(256);
    size_t at = 0;
    for (auto _ : state) {
        // 42 bytes every 20 ms: 4 or 5 bytes per 2 ms cycle.
        const int n = (at / 4) % 5 == 4 ? 6 : 4;
        if (at + static_cast<size_t>(n) > s.size()) at = 0;
        g_have |= hal_uwb_feed(0.002f, &s[at], n, &g_last);
        at += static_cast<size_t>(n);
        loc_update(0.002f);
    }
    hal_set_driver(HAL_SLOT_UWB_DMD, uwb);
    uart_close_all();
    unsetenv("DRONE_ROOT");
    rmdir(root);
}
BENCHMARK(BM_UwbCycle);

void BM_IntdTag(benchmark::State &state) {
    sensing_links_t l{};
    l.range_height = [] { return 0.54f; };
    sensing_set_links(&l);
    intd_init();
    uint8_t p[17] = {2, 0, 13, 0, 100, 0xFF, 0x9C, 0x07, 0xD0, 0, 0, 1, 0x03, 0x84};
    for (auto _ : state) {
        intd_handle(p, 0.1f);
        benchmark::DoNotOptimize(intd_tag()->xs);
    }
    sensing_set_links(nullptr);
}
BENCHMARK(BM_IntdTag);

void BM_SphereFit3000(benchmark::State &state) {
    std::vector<float> x(3000), y(3000), z(3000);
    for (int i = 0; i < 3000; i++) {
        const double t = (i + 0.5) / 3000.0;
        const double el = std::acos(1 - 2 * t), az = 2 * M_PI * 37 * t;
        x[i] = static_cast<float>(450 * std::sin(el) * std::cos(az) - 120);
        y[i] = static_cast<float>(450 * std::sin(el) * std::sin(az) + 85);
        z[i] = static_cast<float>(450 * std::cos(el) + 40);
    }
    float c[3], r;
    for (auto _ : state)
        benchmark::DoNotOptimize(mag_sphere_fit(x.data(), y.data(), z.data(), 3000, c, &r));
}
BENCHMARK(BM_SphereFit3000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
