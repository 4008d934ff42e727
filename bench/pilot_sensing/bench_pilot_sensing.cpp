// Cost of the per-cycle sensing work of pilot (budget: the whole cycle
// list within 2 ms on the target).
//
//   BM_ImuUpdate          imu_update with the sample served from memory
//   BM_ImuUpdateFromFile  imu_update reading each 16-byte record from a file
//   BM_ImuAndAttUpdate    imu_update followed by att_update (subtract the
//                         first figure for the attitude update alone)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/console.h"
#include "core/param.h"
#include "sensing/att.h"
#include "sensing/hal.h"
#include "sensing/imu.h"

namespace {

// A still, slightly tilted vehicle with a little sensor noise.
imu_sample_t next_sample() {
    static unsigned n = 0;
    n++;
    const float wobble = 0.01f * std::sin(static_cast<float>(n) * 0.37f);
    imu_sample_t s = {};
    s.acc = {-1.7f + wobble, 0.4f, 9.6f - wobble};
    s.gyro = {0.002f + wobble, -0.001f, 0.003f};
    s.temp = 40.0f + wobble;
    s.cutoff_xy = 100.0f;
    s.cutoff_z = 60.0f;
    return s;
}

int mem_open() {
    return 1;
}
int mem_read(float, imu_sample_t *s) {
    *s = next_sample();
    return 1;
}
const hal_imu_ops MEM_IMU_OPS = {.read = mem_read};
const hal_driver_t MEM_IMU = {.open = mem_open, .imu = &MEM_IMU_OPS};

std::string g_root;

void setup(bool from_file, size_t records) {
    if (g_root.empty()) {
        char tmpl[] = "/tmp/bench-pilot-sensing-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        g_root = tmpl;
        if (system(("mkdir -p " + g_root + "/dev " + g_root + "/netPrivate").c_str()) != 0)
            std::abort();
        setenv("DRONE_ROOT", g_root.c_str(), 1);
    }
    console_init();
    console_set_level(0);
    if (from_file) {
        FILE *f = fopen((g_root + "/dev/icm_imu").c_str(), "wb");
        if (!f) std::abort();
        std::vector<unsigned char> rec(16, 0);
        rec[4] = 0x0B, rec[5] = 0x10;  // +1 g on the device z axis
        rec[14] = 3;
        for (size_t i = 0; i < records; i++) fwrite(rec.data(), 1, rec.size(), f);
        fclose(f);
    }
    static const hal_driver_t *file_driver = hal_get_driver(HAL_SLOT_ICM_IMU);
    hal_set_driver(HAL_SLOT_ICM_IMU, from_file ? file_driver : &MEM_IMU);
    param_reset_all();
    param_calib_init();
    imu_register();
    att_register();
    hal_init();
    imu_init();
    att_init();
}

void BM_ImuUpdate(benchmark::State &state) {
    setup(false, 0);
    for (auto _ : state) {
        imu_update(0.002f);
        benchmark::DoNotOptimize(imu_acc_filt());
    }
}
BENCHMARK(BM_ImuUpdate);

constexpr int FILE_RECORDS = 200000;

void BM_ImuUpdateFromFile(benchmark::State &state) {
    setup(true, FILE_RECORDS + 10);
    for (auto _ : state) {
        imu_update(0.002f);
        benchmark::DoNotOptimize(imu_acc_filt());
    }
    if (!imu_sample_ok()) state.SkipWithError("ran out of records");
}
BENCHMARK(BM_ImuUpdateFromFile)->Iterations(FILE_RECORDS);

void BM_ImuAndAttUpdate(benchmark::State &state) {
    setup(false, 0);
    for (int i = 0; i < 600; i++) {  // past the 1 s initialisation
        imu_update(0.002f);
        att_update(0.002f);
    }
    if (!att_valid()) state.SkipWithError("attitude not initialised");
    for (auto _ : state) {
        imu_update(0.002f);
        att_update(0.002f);
        benchmark::DoNotOptimize(att_roll());
    }
}
BENCHMARK(BM_ImuAndAttUpdate);

}  // namespace

BENCHMARK_MAIN();
