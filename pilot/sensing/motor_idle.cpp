#include "sensing/motor_idle.h"

#include "core/console.h"
#include "sensing/hal.h"

namespace {
float debug_timer = 0.0f;
}

void motor_idle_update(float dt) {
    static const float off[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    hal_motor_write(off, 4);

    // The motor module's DEBUG view: commands and outputs, all zero while
    // nothing drives the motors.
    if (!console_debug_enabled(MOD_MOTOR)) return;
    debug_timer += dt;
    if (debug_timer < 0.2f) return;
    debug_timer = 0.0f;
    console_debugf(MOD_MOTOR, "control(%3.3f,%3.3f,%3.3f,%3.3f) out(%3.3f,%3.3f,%3.3f,%3.3f)\r\n",
                   0.0, 0.0, 0.0, 0.0, off[0], off[1], off[2], off[3]);
}
