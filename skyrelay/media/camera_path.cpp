/*
 * Prefixes a board path with DRONE_ROOT, unless that is unset or empty; no slash is added at the
 * join.
 */
#include <stdlib.h>

#include "media/camera_internal.h"

std::string camera_board_path(const char *board_path) {
    const char *root = getenv("DRONE_ROOT");
    if (root == nullptr || root[0] == '\0') return board_path;
    return std::string(root) + board_path;
}
