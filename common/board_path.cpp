/*
 * Maps board paths to host paths, reading DRONE_ROOT afresh on each call, so a change takes effect
 * at the next one. All three public functions share one helper, which returns a pointer into the
 * environment and a length. That text may still have trailing slashes after the length, so callers
 * copy by length, not up to the terminator.
 */
#include "common/board_path.h"

#include <cstdlib>
#include <cstring>

namespace common {

namespace {

// The root's text and its length without trailing slashes; null for none.
// Sets *refused for a relative root.
const char *root_text(size_t *len, bool *refused) {
    *refused = false;
    *len = 0;
    const char *root = getenv("DRONE_ROOT");
    if (root == nullptr || root[0] == '\0') return nullptr;
    if (root[0] != '/') {
        *refused = true;
        return nullptr;
    }
    size_t n = strlen(root);
    while (n > 0 && root[n - 1] == '/') n--;
    if (n == 0) return nullptr;
    *len = n;
    return root;
}

}  // namespace

BoardRoot board_root(std::string *root) {
    size_t len;
    bool refused;
    const char *text = root_text(&len, &refused);
    if (root) root->assign(text ? text : "", len);
    if (refused) return BoardRoot::relative;
    return text ? BoardRoot::absolute : BoardRoot::none;
}

const char *board_path(char *out, size_t size, const char *path) {
    if (out == nullptr || size == 0) return out;
    // Set first, so that every early return below leaves an empty string.
    out[0] = '\0';
    if (path == nullptr) return out;
    size_t len;
    bool refused;
    const char *root = root_text(&len, &refused);
    if (refused) return out;
    if (path[0] != '/') root = nullptr;
    if (root == nullptr) len = 0;
    const size_t plen = strlen(path);
    // Equality is refused because the terminator needs a byte: 5 + 10 characters fit a size of 16,
    // but not 15.
    if (len + plen >= size) return out;
    if (len) memcpy(out, root, len);
    memcpy(out + len, path, plen + 1);
    return out;
}

std::string board_path(const char *path) {
    if (path == nullptr) return std::string();
    size_t len;
    bool refused;
    const char *root = root_text(&len, &refused);
    if (refused) return std::string();
    std::string out;
    if (root && path[0] == '/') out.assign(root, len);
    out += path;
    return out;
}

}  // namespace common
