// Process signals. The service's signals are blocked in every thread from
// the first instruction of start-up on and taken by one thread that waits
// for them, so that what they trigger (messages, event posts, card checks)
// never runs in signal context.
#pragma once

// Blocks the service's signals in the calling thread; call first thing in
// main, before any thread exists, so every later thread inherits the mask.
int sys_signal_block(void);

// Runs `handler` (on the signal thread) whenever `signo` arrives. Only for
// the signals sys_signal_block blocks (SIGTERM, SIGHUP, SIGINT, SIGQUIT,
// SIGUSR2); call during start-up, before sys_signal_thread_start.
int sys_signal_watch(int signo, void (*handler)(int signo));

// Installs the termination handler for SIGTERM, SIGHUP, SIGINT and SIGQUIT
// (prints "terminate: get signal N" and posts EVENT_TERMINATE) and starts
// the signal thread.
int sys_signal_thread_start(void);
