// The module tables of pilot: what runs in the parameter-registration
// phase, in the init phase, in every 2 ms cycle (in that order), when the
// loop ends, and which function the flight-log thread runs.
//
// The tables are in modules.cpp; a module joins by adding one line at its
// place. Registration and init steps return 1 on success and 0 on failure
// (a module that fails reports it itself; the others still run); update
// steps take the measured cycle time dt in seconds.
#pragma once

struct ModuleStep {
    const char *name;
    int (*run)();
};

struct ModuleUpdate {
    const char *name;
    void (*update)(float dt);
};

void modules_register_all();
void modules_init_all();
void modules_update_all(float dt);
void modules_exit_all();

// Entry of the thread "pilot-log".
void *modules_log_thread(void *arg);
// After the run flag drops: waits until the flight log is written and
// closed, at most `timeout_ms`. 1 when closed.
int modules_log_finish(int timeout_ms);

// The tables themselves (read-only; exposed for tests).
extern const ModuleStep k_register_steps[];
extern const int k_register_count;
extern const ModuleStep k_init_steps[];
extern const int k_init_count;
extern const ModuleUpdate k_update_steps[];
extern const int k_update_count;
