// Actions: the service's long-running media activities (live view,
// recording, photos, image algorithm), each a statically allocated record of
// operations registered under a name during start-up and found by that name.
#pragma once

struct action_obj_t;

typedef int (*action_run_fn)(action_obj_t *action, int arg);
typedef int (*action_run_asyn_fn)(action_obj_t *action, void *param, int arg);
typedef int (*action_run_exit_fn)(action_obj_t *action, void *param);
typedef int (*action_get_event_fn)(action_obj_t *action, int a, int b);
typedef int (*action_put_event_fn)(action_obj_t *action, int a, int b);
typedef int (*action_get_state_fn)(action_obj_t *action, int *state, int b);

struct action_obj_t {
    const char *name;             // lookup key, exact and case-sensitive
    action_run_fn run;            // runs in the calling thread
    action_run_asyn_fn run_asyn;  // starts the action and returns
    action_run_exit_fn run_exit;  // stops it
    action_get_event_fn get_event;
    action_put_event_fn put_event;
    action_get_state_fn get_state;
    action_obj_t *next;  // list link, set by action_register
};

// Appends the action to the list (start-up only, main thread). Returns 0.
int action_register(action_obj_t *action);
// First registered action whose name equals `name` byte for byte, or null.
action_obj_t *action_find(const char *name);

// Call the slot. A null action prints "<op>:invalid action obj pointer" and
// gives 0; an empty slot gives 0.
int action_run(action_obj_t *action, int arg);
int action_run_asyn(action_obj_t *action, void *param, int arg);
int action_run_exit(action_obj_t *action, void *param);
// The same, but a null action or an empty slot gives -1.
int action_get_event(action_obj_t *action, int a, int b);
int action_put_event(action_obj_t *action, int a, int b);
int action_get_state(action_obj_t *action, int *state, int b);

// Empties the list (unit tests only).
void action_list_reset(void);
