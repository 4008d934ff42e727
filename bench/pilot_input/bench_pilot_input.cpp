// Cost of pilot's radio input per 2 ms cycle when the serial port delivers
// its full 64 bytes: the link driver's parser and decoder, then rc_update
// with the remote protocol's parser over the same bytes (a sticks frame, a
// command frame, a sonar and a laser frame), two telemetry replies built,
// the filters and the dead band.
//
//   BM_RcCycle   link_radio_feed + rc_update over one 64-byte cycle
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/console.h"
#include "input/link_radio.h"
#include "input/radio_codec.h"
#include "input/rc.h"
#include "sensing/hal.h"

namespace {

uint8_t g_cycle[64];

int fake_open() {
    return 1;
}
int fake_read(uint8_t *dst, int len) {
    const int n = len < 64 ? len : 64;
    std::memcpy(dst, g_cycle, static_cast<size_t>(n));
    return n;
}
int fake_write(const uint8_t *, int len) {
    return len == 16;
}

void frame(int at, uint8_t tag, std::initializer_list<uint8_t> payload) {
    uint8_t p[12] = {};
    int i = 0;
    for (uint8_t b : payload) p[i++] = b;
    radio_build_rx_frame(tag, p, g_cycle + at);
}

void setup() {
    static const hal_rc_ops rc = {.read = fake_read, .write = fake_write};
    static const hal_driver_t d = {.open = fake_open, .rc = &rc};
    console_init();
    console_set_level(0);
    for (int s = 0; s < HAL_SLOT_COUNT; s++) hal_set_driver(s, nullptr);
    hal_set_driver(HAL_SLOT_XN297L, &d);
    hal_init();
    rc_init();
    frame(0, 12, {1, 0, 0x20, 0x03, 0xF4, 0x01, 0x00, 0x02, 0xE8, 0x03, 0, 0});
    frame(16, 40, {2, 0, 0, 0});
    frame(32, RADIO_TAG_OWN, {5, 150, 0, 0xD0, 0x07, 0, 0, 0x03, 0x20});
    frame(48, RADIO_TAG_OWN, {3, 0, 0, 0x1D, 0x4C});
}

void BM_RcCycle(benchmark::State &state) {
    setup();
    for (auto _ : state) {
        link_radio_feed(g_cycle, sizeof g_cycle);
        rc_update(0.002f);
        StickCommand c;
        rc_get_command(&c);
        benchmark::DoNotOptimize(c);
    }
}
BENCHMARK(BM_RcCycle);

}  // namespace

BENCHMARK_MAIN();
