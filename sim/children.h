// The programs the simulator runs (pilot, Skyrelay): started with a clean
// signal mask and normal scheduling, their output relayed line by line, and
// stopped in order at the end.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

struct Child {
    const char *name = "";
    pid_t pid = -1;
    int out_fd = -1;
    pthread_t relay;
    bool relaying = false;
    int status = 0;
    bool ended = false;
    void (*on_line)(const std::string &line) = nullptr;  // sees every relayed line
    bool polled = false;  // output relayed by child_drain, not by a thread
    std::string pending;  // a polled child's unfinished line
};

// Starts argv (argv[0] a path) with `env` added to ours and its output on a
// pipe that a relay thread forwards to ours, each line stamped with the
// simulated time ("[12.346] ..."); says so either way. With `polled` no
// thread reads the pipe: child_drain relays what is waiting.
bool child_start(Child *c, const char *name, const std::vector<std::string> &argv,
                 const std::vector<std::string> &env = {}, bool polled = false);
// Relays every whole line waiting on a polled child's pipe (its on_line
// runs in the caller's thread).
void child_drain(Child *c);
// True once, when the child has just ended.
bool child_poll(Child *c);
void child_report_end(const Child &c);
// Asks it to stop with `sig`, kills it after `grace` seconds, reaps it and
// ends the relay (safe when never started).
void child_stop(Child *c, int sig, double grace);

}  // namespace sim
