// Cost of the flight mode's work in one pilot cycle.
//
//   BM_PosHoldUpdate  mode_update in position hold, holding: the sticks
//                     copied, the yaw and altitude steps, pos_hold_step
//                     through the whole cascade, hover learning
//   BM_ModeChange     set_mode between position hold and jump (check,
//                     exit, baselines, init), both ways per iteration
#include <benchmark/benchmark.h>

#include <cmath>

#include "control/cascade.h"
#include "control/ctl_inputs.h"
#include "core/console.h"
#include "flight/mode_gate.h"
#include "flight/modes.h"
#include "flight/system.h"
#include "input/rc.h"
#include "sensing/batt.h"

namespace {

void keep_nav(ctl_inputs_t *) {}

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

void setup() {
    static bool done = false;
    if (done) return;
    done = true;
    console_init();
    console_set_level(0);
    ctl_set_nav_fill(keep_nav);
    ctl_inputs_t *in = ctl_inputs();
    in->att_valid = 1;
    in->imu_temp = 40.0f;
    for (int s = CTL_SRC_ABS; s <= CTL_SRC_REL; s++) {
        in->alt_valid[s] = 1;
        in->pos_valid[s] = s == CTL_SRC_REL;
    }
    batt_init();
    system_register();
    system_init();
    cascade_init();
    rc_init();
    modes_init();
    wobble(0);
    arm(1);
    set_mode(MODE_POSHOLD, 0.0f, 0.0f);
}

void BM_PosHoldUpdate(benchmark::State &state) {
    setup();
    unsigned n = 0;
    for (auto _ : state) {
        wobble(++n);
        mode_update(0.002f);
    }
    if (mode_get() != MODE_POSHOLD) state.SkipWithError("left position hold");
}
BENCHMARK(BM_PosHoldUpdate);

void BM_ModeChange(benchmark::State &state) {
    setup();
    for (auto _ : state) {
        set_mode(MODE_JUMP, 0.0f, 0.0f);
        set_mode(MODE_POSHOLD, 0.0f, 0.0f);
    }
    if (mode_get() != MODE_POSHOLD) state.SkipWithError("a change was refused");
}
BENCHMARK(BM_ModeChange);

}  // namespace

BENCHMARK_MAIN();
