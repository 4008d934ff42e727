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
};

// Starts argv (argv[0] a path) with its output on a pipe that a relay
// thread forwards to ours; says so either way.
bool child_start(Child *c, const char *name, const std::vector<std::string> &argv);
// True once, when the child has just ended.
bool child_poll(Child *c);
void child_report_end(const Child &c);
// Asks it to stop with `sig`, kills it after `grace` seconds, reaps it and
// ends the relay (safe when never started).
void child_stop(Child *c, int sig, double grace);

}  // namespace sim
