// Cost of the per-cycle estimation work of pilot, each on its input record
// (budget: the whole cycle list within 2 ms on the target).
//
//   BM_InavStep  the navigation filter with all five estimators correcting
//                (barometer, range, local positioning and flow all fresh)
//   BM_FlowStep  the optical-flow module with a sample every cycle
//   BM_NavStep   the navigation state: the filter, then the snapshot, home,
//                ground reference and height (subtract BM_InavStep for the
//                navigation state alone)
//   BM_BattStep  the battery monitor (a sample every 0.2 s, one evaluation
//                per second)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>

#include "control/nav.h"
#include "core/console.h"
#include "sensing/batt.h"
#include "sensing/flow.h"
#include "sensing/inav.h"

namespace {

constexpr float DT = 0.002f;

att_record_t level() {
    att_record_t a;
    std::memset(&a, 0, sizeof a);
    for (int i = 0; i < 3; i++) a.R.m[i][i] = 1.0f;
    a.acc = {0.01f, -0.02f, -GRAVITY + 0.05f};
    a.valid = 1;
    return a;
}

// Every source fresh, so every estimator runs its whole correction.
inav_input_t all_sources(unsigned n) {
    inav_input_t in;
    std::memset(&in, 0, sizeof in);
    in.dt = DT;
    in.armed = 1;
    in.att = level();
    const float w = 0.01f * std::sin(static_cast<float>(n) * 0.37f);
    in.baro_new = 1;
    in.baro_altf = 1.0f + w;
    in.range_new = 1;
    in.range_h = 1.0f - w;
    in.range_vh = w;
    in.loc_new = 1;
    in.loc_z_valid = 1;
    in.loc_pos_usable = 1;
    in.loc_x = w;
    in.loc_y = -w;
    in.loc_z = 1.0f;
    in.flow_new = 1;
    in.flow_px = w;
    in.flow_vx = w;
    return in;
}

void quiet() {
    console_init();
    console_set_level(0);
}

void BM_InavStep(benchmark::State &state) {
    quiet();
    inav_init();
    unsigned n = 0;
    for (auto _ : state) {
        const inav_input_t in = all_sources(n++);
        inav_step(&in);
        benchmark::DoNotOptimize(inav_record()->vel);
    }
}
BENCHMARK(BM_InavStep);

void BM_FlowStep(benchmark::State &state) {
    quiet();
    flow_init();
    flow_input_t in;
    std::memset(&in, 0, sizeof in);
    in.dt = DT;
    in.att = level();
    in.has_sample = 1;
    in.quality = 0.8f;
    in.height = 1.0f;
    in.yaw = 30.0f;
    unsigned n = 0;
    for (auto _ : state) {
        in.vel[0] = 10.0f * std::sin(static_cast<float>(n++) * 0.37f);
        in.att.rate.x = 0.001f * in.vel[0];
        flow_step(&in);
        float x, y;
        flow_position(&x, &y);
        benchmark::DoNotOptimize(x);
    }
}
BENCHMARK(BM_FlowStep);

void BM_NavStep(benchmark::State &state) {
    quiet();
    nav_reset();
    nav_init();
    unsigned n = 0;
    nav_input_t in;
    std::memset(&in, 0, sizeof in);
    in.yaw = 30.0f;
    for (auto _ : state) {
        in.inav = all_sources(n++);
        nav_step(&in);
        benchmark::DoNotOptimize(nav_height());
    }
}
BENCHMARK(BM_NavStep);

void BM_BattStep(benchmark::State &state) {
    quiet();
    batt_init();
    unsigned n = 0;
    for (auto _ : state) {
        batt_step(DT, 1, 1, static_cast<uint16_t>(900 + (n++ % 7)));
        benchmark::DoNotOptimize(batt_volr());
    }
}
BENCHMARK(BM_BattStep);

}  // namespace

BENCHMARK_MAIN();
