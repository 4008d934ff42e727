/*
 * Returns the mapped path by value, so callers share no buffer.
 */
#include "core/sys_path.h"

#include "common/board_path.h"

sys_path_t sys_path(const char *board_path) {
    sys_path_t p;
    common::board_path(p.s, sizeof p.s, board_path);
    return p;
}
