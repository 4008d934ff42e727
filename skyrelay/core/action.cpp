/*
 * Keeps a linked list of actions that can be looked up by name, and calls their optional hooks
 * through checked wrappers. Registration threads the caller's own objects together through their
 * next field, so they must outlive their place in the list. The wrappers work on the object passed
 * in, whether or not it is registered.
 */
#include "core/action.h"

#include <stdio.h>
#include <string.h>

// Built on the main thread before any other thread exists; read without a
// lock afterwards.
static action_obj_t *g_action_head = nullptr;

int action_register(action_obj_t *action) {
    if (action == nullptr) {
        printf("%s:invalid action obj pointer\r\n", "action_register");
        return -1;
    }
    // An object must not be registered while still listed: clearing next would cut off the actions
    // behind it.
    action->next = nullptr;
    if (g_action_head == nullptr) {
        g_action_head = action;
        return 0;
    }
    action_obj_t *tail = g_action_head;
    while (tail->next != nullptr) tail = tail->next;
    tail->next = action;
    return 0;
}

action_obj_t *action_find(const char *name) {
    if (name == nullptr) return nullptr;
    // With duplicate names the one registered first is found.
    for (action_obj_t *a = g_action_head; a != nullptr; a = a->next) {
        if (a->name != nullptr && strcmp(a->name, name) == 0) return a;
    }
    return nullptr;
}

void action_list_reset(void) {
    g_action_head = nullptr;
}

static bool action_valid(const action_obj_t *action, const char *op) {
    if (action != nullptr) return true;
    printf("%s:invalid action obj pointer\r\n", op);
    return false;
}

int action_run(action_obj_t *action, int arg) {
    // A missing hook silently gives 0, just like a hook that returned 0; only a null action prints
    // a message.
    if (!action_valid(action, "action_run") || action->run == nullptr) return 0;
    return action->run(action, arg);
}

int action_run_asyn(action_obj_t *action, void *param, int arg) {
    if (!action_valid(action, "action_run_asyn") || action->run_asyn == nullptr) return 0;
    return action->run_asyn(action, param, arg);
}

int action_run_exit(action_obj_t *action, void *param) {
    if (!action_valid(action, "action_run_exit") || action->run_exit == nullptr) return 0;
    return action->run_exit(action, param);
}

int action_get_event(action_obj_t *action, int a, int b) {
    // Here a missing hook gives -1, unlike the run calls, so it cannot pass for a result of 0.
    if (!action_valid(action, "action_get_event") || action->get_event == nullptr) return -1;
    return action->get_event(action, a, b);
}

int action_put_event(action_obj_t *action, int a, int b) {
    if (!action_valid(action, "action_put_event") || action->put_event == nullptr) return -1;
    return action->put_event(action, a, b);
}

int action_get_state(action_obj_t *action, int *state, int b) {
    if (!action_valid(action, "action_get_state") || action->get_state == nullptr) return -1;
    return action->get_state(action, state, b);
}
