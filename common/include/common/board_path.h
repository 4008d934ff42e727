// The one rule for fixed board paths on the host.
//
// Programs name fixed board paths as on the board ("/dev/ttyS2",
// "/netPrivate/config.ini"). When the environment variable DRONE_ROOT names
// a directory (host test runs, the simulator), that directory is put in
// front of such a path at the system call; printed texts keep the board form.
//
// The rule, the same for every program:
//   - DRONE_ROOT unset, empty or only slashes ("/"): paths stay as given;
//   - trailing slashes of the root are dropped ("/r/" and "/r" are one root);
//   - only absolute board paths are prefixed; a relative path stays as given;
//     the path's own components are kept as written;
//   - a relative root ("r", "./r") is refused: every board path comes out
//     empty, so the system call that receives it fails instead of touching
//     a place that depends on the working directory;
//   - a result that does not fit the caller's buffer comes out empty too.
//
//   char p[common::kBoardPathMax];
//   int fd = open(common::board_path(p, sizeof p, "/dev/icm_imu"), O_RDONLY);
#pragma once

#include <cstddef>
#include <string>

namespace common {

// Enough for every board path under any test root.
constexpr size_t kBoardPathMax = 512;

enum class BoardRoot {
    none,      // unset, empty or "/": paths are used as given
    absolute,  // a directory to put in front of board paths
    relative,  // refused: board paths come out empty
};

// Reads DRONE_ROOT. With `root`, stores the root without trailing slashes
// (empty unless absolute).
BoardRoot board_root(std::string *root = nullptr);

// Writes the host path of `path` into out[size] and returns out. Empty for
// a null path, a refused root or a result that does not fit. Does not
// allocate.
const char *board_path(char *out, size_t size, const char *path);

// The same as a string (empty in the same cases).
std::string board_path(const char *path);

}  // namespace common
