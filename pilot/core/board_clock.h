// The board clock: the one place where pilot reads time and sleeps.
//
// On the board (and whenever DRONE_SIM_CLOCK is unset) it is CLOCK_MONOTONIC
// and the sleeps are plain sleeps. Under the simulator, DRONE_SIM_CLOCK names
// a clock page (core/clock_page.h): time then stands still while pilot-main
// works, the main loop's sleep hands the turn to the simulator and returns
// once simulated time has reached the wake time, and every other thread's
// sleep waits for simulated time to pass its wake time.
#pragma once

#include <ctime>

// Reads DRONE_SIM_CLOCK once and maps the page it names. Prints
// "clock: simulated" with the MAIN tag, or an ERR line when the
// variable names no usable page (pilot then runs on CLOCK_MONOTONIC).
// Without the variable it does nothing and prints nothing.
void board_clock_init();
bool board_clock_simulated();

// The current time (the monotonic clock or the simulated one).
void board_clock_now(struct timespec *now);
double board_clock_seconds();

// The main loop's sleep of `us` microseconds (only pilot-main calls it).
// False when the simulator that drives the clock has gone (the clock is
// then released and the loop should stop).
bool board_clock_loop_sleep_us(unsigned us);
// A sleep of any other thread.
void board_clock_sleep_us(unsigned long us);
// The main loop has ended: later sleeps follow the wall clock.
void board_clock_release();
