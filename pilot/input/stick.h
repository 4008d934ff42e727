// The stick command the RC module publishes and every flight mode receives
// each cycle: the four command values and the same four after the dead band,
// before scaling. All values lie in [-1, 1]; 0 is a centred stick.
#pragma once

struct StickCommand {
    float roll, pitch, yaw, throttle;
    float roll_unscaled, pitch_unscaled, yaw_unscaled, throttle_unscaled;
};
static_assert(sizeof(StickCommand) == 8 * sizeof(float), "eight floats");
