#include "core/sys_path.h"

#include <stdio.h>
#include <stdlib.h>

sys_path_t sys_path(const char *board_path) {
    sys_path_t p;
    p.s[0] = '\0';
    if (board_path == nullptr) return p;
    const char *root = getenv("DRONE_ROOT");
    if (root == nullptr || root[0] == '\0' || board_path[0] != '/') root = "";
    int n = snprintf(p.s, sizeof p.s, "%s%s", root, board_path);
    if (n < 0 || (size_t)n >= sizeof p.s) p.s[0] = '\0';
    return p;
}
