// Simulated seconds per wall second of the vehicle model at its 1 kHz step,
// unpaced: hovering with a small roll and yaw command, and held by hand.
#include <benchmark/benchmark.h>

#include "physics.h"

namespace {

constexpr double kDt = 0.001;

void run(benchmark::State &state, bool held) {
    sim::PhysicsParams p;
    sim::PhysicsState s;
    sim::Environment env;
    env.wind = {0.5, -0.3, 0};
    double out[sim::kMotors];
    sim::physics_mix(0.01, 0, 0.02, sim::physics_hover_output(p, 7.8), out);
    int64_t steps = 0;
    for (auto _ : state) {
        sim::physics_init(&s, p);
        s.pos.z = -50;
        if (held) sim::physics_hold(&s, 20, -15, 30);
        for (int i = 0; i < 1000; i++) physics_step(&s, p, env, out, kDt);
        benchmark::DoNotOptimize(s);
        steps += 1000;
    }
    state.counters["sim_s_per_wall_s"] =
        benchmark::Counter(steps * kDt, benchmark::Counter::kIsRate);
}

void BM_FreeFlight(benchmark::State &state) {
    run(state, false);
}
void BM_HeldByHand(benchmark::State &state) {
    run(state, true);
}

}  // namespace

BENCHMARK(BM_FreeFlight);
BENCHMARK(BM_HeldByHand);
BENCHMARK_MAIN();
