// Motor output while no control cascade drives the motors: every cycle the
// disarmed frame (all motors off) goes to the motor driver, carrying the
// current auxiliary (heater) duty.
#pragma once

void motor_idle_update(float dt);
