// Running the platform's shell tools.
//
// Tools are found by name through PATH and started with an argument vector,
// so no text of theirs is ever read by a shell. Children start with default
// scheduling, default signal dispositions and an empty signal mask, whatever
// the calling thread has blocked.
#pragma once

// Runs argv[0] with the arguments (argv ends with a null pointer) and waits
// for it. Returns the exit status (0-255), 128 + the signal number when the
// child was killed, or -1 when it could not be started.
int sys_spawn(const char *const argv[]);

// Runs a fixed command line through "sh -c" and waits for it; only for the
// few commands whose text is a constant of this program. Same result as
// sys_spawn.
int sys_shell(const char *command_line);
