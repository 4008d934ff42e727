/*
 * Puts board paths under the test root and runs tools as child processes; board_shell goes through
 * board_spawn, so one installed hook catches both.
 */
#include "core/board.h"

#include <atomic>

#include "common/board_path.h"
#include "common/spawn.h"

const char *board_path(BoardPath &out, const char *path) {
    return common::board_path(out.text, sizeof out.text, path);
}

namespace {
std::atomic<BoardSpawnHook> g_spawn_hook{nullptr};
}

void board_set_spawn_hook(BoardSpawnHook hook) {
    g_spawn_hook.store(hook);
}

int board_spawn(const char *const argv[]) {
    // Loaded once, so the hook tested is the hook called even when another thread swaps it.
    BoardSpawnHook hook = g_spawn_hook.load();
    if (hook) return hook(argv);
    return common::spawn_status(common::spawn_run(argv));
}

int board_shell(const char *command_line) {
    const char *const argv[] = {"sh", "-c", command_line, nullptr};
    return board_spawn(argv);
}
