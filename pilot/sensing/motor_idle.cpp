#include "sensing/motor_idle.h"

#include "sensing/hal.h"

void motor_idle_update(float) {
    static const float off[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    hal_motor_write(off, 4);
}
