/*
 * Starts a child from an argument vector and blocks until it ends, folding start failure, exit
 * status and death by signal into one int.
 */
#include "core/sys_spawn.h"

#include <stdio.h>
#include <string.h>

#include "common/spawn.h"

int sys_spawn(const char *const argv[]) {
    if (argv == nullptr || argv[0] == nullptr) {
        printf("%s:param error\n", "sys_spawn");
        return -1;
    }
    pid_t pid = -1;
    const int rc = common::spawn_start(&pid, argv);
    // The result is itself an error number, so errno is not consulted.
    if (rc != 0) {
        printf("%s:cannot run %s: %s\n", "sys_spawn", argv[0], strerror(rc));
        return -1;
    }
    return common::spawn_status_with_signal(common::spawn_wait(pid));
}

int sys_shell(const char *command_line) {
    const char *argv[] = {"sh", "-c", command_line, nullptr};
    return sys_spawn(argv);
}
