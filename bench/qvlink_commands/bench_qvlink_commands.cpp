// Cost per main-loop pass, p50/p99/max in microseconds:
//
//   BM_MissionUpdate   mission_update with a running 1024-item mission
//                      (regular tasks done at once, extended tasks
//                      between them)
//   BM_SendersIdle     qvlink_commands_update with nothing to send
//   BM_SendersParams   qvlink_commands_update while a parameter list runs
//                      (one record framed per pass; no transport)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

#include "core/console.h"
#include "core/param.h"
#include "flight/mission.h"
#include "link/qvlink.h"
#include "link/qvlink_commands.h"

namespace {

// Seconds and nanoseconds are scaled to one microsecond value: 2 s and 500 ns give 2000000.5, so
// fractions of a microsecond survive in the samples.
double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// Sorts the caller's samples in place and picks percentiles by index. With 200000 samples, p50 is
// element 100000, p99 is element 198000 and the maximum is the last. An empty vector leaves before
// any element is read, and no counters are set.
void report(benchmark::State &state, std::vector<double> &pass) {
    std::sort(pass.begin(), pass.end());
    if (pass.empty()) return;
    state.counters["p50_us"] = pass[pass.size() / 2];
    state.counters["p99_us"] = pass[pass.size() * 99 / 100];
    state.counters["max_us"] = pass.back();
}

void BM_MissionUpdate(benchmark::State &state) {
    mission_init();
    mission_set_count(MISSION_ITEMS);
    for (int i = 1; i <= MISSION_ITEMS; i++) {
        int16_t p[6] = {100, 0, 0, 0, 0, 0};
        // Items 4, 8, 12 and so on get the extended type, which leaves three items of type 4
        // between two extended ones.
        uint8_t type = i % 4 == 0 ? MISSION_TYPE_EXT1 : 4;
        mission_item_set(static_cast<uint16_t>(i), type, static_cast<uint16_t>(i), p);
    }
    std::vector<double> pass;
    for (auto _ : state) {
        // A mission that has ended is started again before the clock is read, so the restart is
        // not part of the sample.
        if (!mission_running()) mission_set_status_run(0.0f);
        double t0 = now_us();
        mission_update(0.002f);
        mission_task_done();
        // The elapsed time is computed before push_back runs, so growth of the vector stays out of
        // the sample.
        pass.push_back(now_us() - t0);
    }
    report(state, pass);
}

void BM_SendersIdle(benchmark::State &state) {
    qvlink_commands_init();
    std::vector<double> pass;
    for (auto _ : state) {
        double t0 = now_us();
        qvlink_commands_update(0.002f);
        pass.push_back(now_us() - t0);
    }
    report(state, pass);
}

void BM_SendersParams(benchmark::State &state) {
    qvlink_init();
    for (int i = 0; i < 60; i++) {
        char name[16];
        snprintf(name, sizeof name, "BENCH_%d", i);
        param_create(name, static_cast<float>(i));
    }
    qvlink_message_t msg = {};
    msg.group = QVLINK_GROUP_PARAM;
    msg.id = 1;
    msg.length = 2;
    msg.payload[0] = 0xFF;
    msg.payload[1] = 0xFF;
    std::vector<double> pass;
    for (auto _ : state) {
        // The request is handled before t0 is taken, so the sample covers only the update.
        qvlink_on_param_get(1, &msg);  // restart the list each pass
        double t0 = now_us();
        qvlink_commands_update(0.002f);
        pass.push_back(now_us() - t0);
    }
    report(state, pass);
}

}  // namespace

// The iteration count is fixed, so every run sorts the same number of samples and p99 always has
// 2000 of them at or above it.
BENCHMARK(BM_MissionUpdate)->Iterations(200000);
BENCHMARK(BM_SendersIdle)->Iterations(200000);
BENCHMARK(BM_SendersParams)->Iterations(200000);

int main(int argc, char **argv) {
    console_init();
    console_set_level(0);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
