// Board paths on the host.
//
// The service names fixed board paths ("/netPrivate/config.ini", "/dev/...").
// When DRONE_ROOT is set (tests, the simulator) the directory it names is put
// in front of such a path right at the system call; printed texts keep the
// board path. On the board DRONE_ROOT is unset and paths are used as given.
// The rule (trailing slashes, relative paths, a refused relative root) is
// the one of common/board_path.h.
#pragma once

#include <limits.h>

struct sys_path_t {
    char s[PATH_MAX];
};

// The host path of `board_path`. A result that would not fit is returned
// empty, so the system call that receives it fails instead of touching a
// truncated path.
sys_path_t sys_path(const char *board_path);
