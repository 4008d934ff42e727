// Cost of the control work of one pilot cycle.
//
//   BM_CascadePass  one pass from position to rate as position hold flies
//                   it: pos_hold_step (position -> velocity -> angle ->
//                   rate), the yaw angle step and alt_hold_step
//   BM_MotorUpdate  motor_update while armed: mixer, limits and the frame
//                   written to the driver node (a file under /dev/shm)
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "control/motor.h"
#include "core/console.h"
#include "core/param.h"
#include "sensing/hal.h"

namespace {

int bench_armed() {
    return 1;
}

// Measurements that move a little every cycle.
void wobble(unsigned n) {
    ctl_inputs_t *in = ctl_inputs();
    const float w = 0.01f * std::sin(static_cast<float>(n) * 0.37f);
    in->roll = 1.0f + w;
    in->pitch = -0.5f - w;
    in->yaw = 30.0f + w;
    in->gyro = vec3_t{w, -w, 0.5f * w};
    for (int s = CTL_SRC_ABS; s <= CTL_SRC_REL; s++) {
        in->pos_x[s] = 0.2f + w;
        in->pos_y[s] = -0.1f - w;
        in->alt[s] = 1.0f + w;
    }
    in->vel_body_x = w;
    in->vel_body_y = -w;
    in->vz = 0.5f * w;
}

std::string g_root;

void remove_root() {
    if (!g_root.empty()) (void)!system(("rm -rf " + g_root).c_str());
}

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    char tmpl[] = "/dev/shm/bench-pilot-control-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    g_root = tmpl;
    std::atexit(remove_root);
    const std::string &root = g_root;
    if (system(("mkdir -p " + root + "/dev && : > " + root + "/dev/STM8s").c_str()) != 0)
        std::abort();
    setenv("DRONE_ROOT", root.c_str(), 1);
    console_init();
    console_set_level(0);
    param_store_init();
    motor_bind_params();
    hal_init();
    motor_set_armed_query(bench_armed);
    motor_init();
    cascade_init();
    ctl_inputs_t *in = ctl_inputs();
    in->pos_valid[CTL_SRC_REL] = 1;
    in->alt_valid[CTL_SRC_REL] = 1;
    wobble(0);
    pos_capture_all();
    alt_set_height(1.0f);
}

void BM_CascadePass(benchmark::State &state) {
    setup();
    unsigned n = 0;
    for (auto _ : state) {
        wobble(++n);
        pos_hold_step(0.002f, 0.0f, 1.0f, 1, 1);
        att_yaw_angle_step(0.002f, 0.0f, 0.0f);
        alt_hold_step(0.002f, 0.0f, 0);
    }
}
BENCHMARK(BM_CascadePass);

void BM_MotorUpdate(benchmark::State &state) {
    setup();
    unsigned n = 0;
    for (auto _ : state) {
        const float w = 0.01f * std::sin(static_cast<float>(++n) * 0.37f);
        motor_set_roll(w);
        motor_set_pitch(-w);
        motor_set_yaw(0.5f * w);
        motor_set_thrust(0.5f + w);
        motor_update(0.002f);
    }
}
BENCHMARK(BM_MotorUpdate);

}  // namespace

BENCHMARK_MAIN();
