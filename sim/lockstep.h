// The simulator's half of the clock page (see pilot/core/clock_page.h): it
// creates the page under the board root, waits for pilot-main's requests to
// sleep and grants them once the world has reached the wake time.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Creates and maps the page at `path` (a file under the board root).
bool lockstep_create(const std::string &path, std::string *error);
const std::string &lockstep_path();
bool lockstep_active();

enum class LockstepWait { Request, Timeout, Released };
// Waits at most `timeout_ns` of wall time for pilot-main's next request;
// on Request `wake_ns` is the simulated time it wants to sleep until.
LockstepWait lockstep_wait(long timeout_ns, int64_t *wake_ns);
// Sets the clock to `now_ns`, wakes pilot's sleeping threads and grants the
// pending request.
void lockstep_grant(int64_t now_ns);
// One line of what lockstep cost in wall time (empty before two cycles).
std::string lockstep_report();
// Whether pilot-main has asked at least once.
bool lockstep_started();
// No more grants will come: pilot's sleepers go back to the wall clock.
void lockstep_end();
// Unmaps and removes the page.
void lockstep_destroy();

}  // namespace sim
