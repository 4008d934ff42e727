// The simulated character devices (icm_imu, dps280, STM8s) as a small FUSE
// file system with direct I/O: every read answers at once with the current
// sample, every write to STM8s drives the motors.
#pragma once

#include <sched.h>

#include <string>

#include "world.h"

namespace sim {

// Mounts the file system at `mountpoint` (an empty directory) and serves it
// from a thread at real-time priority `rt_priority` (0: normal scheduling,
// also the fallback when real-time scheduling is not allowed). Returns false
// with a message on failure.
bool devfs_start(const char *mountpoint, World *w, int rt_priority, std::string *error);
// Keeps the server thread on these CPUs.
void devfs_pin(const cpu_set_t &cpus);
// Whether the server thread got its real-time priority.
bool devfs_realtime();
// Leaves the loop, unmounts and frees the session (safe when not started).
void devfs_stop();

}  // namespace sim
