// Board access helpers: the one place where fixed board paths and shell
// tools are reached.
//
// Fixed paths ("/dev/...", "/netPrivate/...", "/tmp/...") are used as they
// are on the board. When DRONE_ROOT is set (host test runs) its value is put
// in front of them at the system call, by the rule of common/board_path.h;
// texts that are printed keep the board form. Tools ("blockdev", "reboot",
// ...) are run by name through PATH (common/spawn.h).
#pragma once

#include <cstddef>

// Enough for every board path under any test root.
constexpr size_t BOARD_PATH_MAX = 512;

struct BoardPath {
    char text[BOARD_PATH_MAX];
};

// Fills `out` with the host path of the board path `path` and returns
// out.text. A result that would not fit yields the empty string, which no
// system call accepts.
const char *board_path(BoardPath &out, const char *path);

// Runs `argv[0]` found through PATH with the argument vector `argv`
// (null-terminated), waits for it and returns its exit status; -1 when it
// could not be started or ended on a signal. The child gets normal
// scheduling (never the caller's real-time class) and an empty signal mask
// with default dispositions.
int board_spawn(const char *const argv[]);

// Replaces how board_spawn runs tools (unit tests record the calls instead
// of running anything); null restores the real spawn.
typedef int (*BoardSpawnHook)(const char *const argv[]);
void board_set_spawn_hook(BoardSpawnHook hook);

// Runs a fixed command line through "sh -c" (only for the fixed texts the
// system runs, never for anything built from input). Same result as above.
int board_shell(const char *command_line);
