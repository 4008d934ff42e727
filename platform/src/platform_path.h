// Board paths of the host stand-ins: "/tmp/x" becomes "$DRONE_ROOT/tmp/x"
// when DRONE_ROOT is set, and stays as it is otherwise.
#pragma once

#include <cstdlib>
#include <string>

namespace platform {

inline std::string board_path(const char *path) {
    const char *root = getenv("DRONE_ROOT");
    if (root == nullptr || root[0] == '\0') return path;
    std::string p(root);
    while (!p.empty() && p.back() == '/') p.pop_back();
    return p + path;
}

}  // namespace platform
