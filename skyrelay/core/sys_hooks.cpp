/*
 * Holds the shared hook record, zero-initialised so entries start null.
 */
#include "core/sys_hooks.h"

static sys_hooks_t g_hooks = {};

sys_hooks_t *sys_hooks(void) {
    return &g_hooks;
}
