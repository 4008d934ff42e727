// Programs run by the simulator; see children.h.
#include "children.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/spawn.h"
#include "simutil.h"

namespace sim {

namespace {

// Starts the program with stdout and stderr on one pipe, which keeps the two in the order they
// were written. Close-on-exec keeps the pipe's own descriptors out of programs started later,
// which could otherwise hold it open.
bool spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, Child *c) {
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return false;
    common::SpawnOptions opt;
    opt.stdout_fd = pipefd[1];
    opt.stderr_fd = pipefd[1];
    std::vector<const char *> argv;
    for (const std::string &s : args) argv.push_back(s.c_str());
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &s : env) envp.push_back(const_cast<char *>(s.c_str()));
    for (char **e = environ; *e; e++) {
        bool replaced = false;
        for (const std::string &s : env) {
            // Compares up to and including the '=', so an entry PATH=x replaces our PATH but
            // leaves PATHS alone. Entries must have the form NAME=value.
            const size_t eq = s.find('=');
            replaced = replaced || std::strncmp(*e, s.c_str(), eq + 1) == 0;
        }
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);
    opt.env = envp.data();
    const int rc = common::spawn_start(&c->pid, argv.data(), &opt);
    // Our copy of the write end has to go, or the reader would not see end of file when the child
    // exits.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        c->pid = -1;
        return false;
    }
    c->out_fd = pipefd[0];
    return true;
}

// The stamp goes to our output only; on_line gets the bare line, including its newline.
void emit(Child *c, const std::string &line) {
    char stamp[32];
    const int n = std::snprintf(stamp, sizeof(stamp), "[%.3f] ", sim_time());
    const std::string text = std::string(stamp, n) + line;
    out_line(text.data(), text.size());
    if (c->on_line) c->on_line(line);
}

// Relays the whole lines in `pending`; true while the pipe may give more.
void split_lines(Child *c) {
    size_t nl;
    while ((nl = c->pending.find('\n')) != std::string::npos) {
        const std::string line = c->pending.substr(0, nl + 1);
        c->pending.erase(0, nl + 1);
        emit(c, line);
    }
}

// Gives a last line without a newline one of its own, so output cut off by the child's end is
// still relayed.
void flush_rest(Child *c) {
    if (c->pending.empty()) return;
    c->pending += '\n';
    emit(c, c->pending);
    c->pending.clear();
}

// Thread body for a child that is not polled. It runs until every write end of the pipe is closed,
// and on_line is called from this thread.
void *relay(void *arg) {
    Child *c = static_cast<Child *>(arg);
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c->out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        c->pending.append(buf, n);
        split_lines(c);
    }
    flush_rest(c);
    return nullptr;
}

}  // namespace

// Keeps the name pointer and hands c itself to the relay thread, so both must stay in place until
// child_stop returns.
bool child_start(Child *c, const char *name, const std::vector<std::string> &argv,
                 const std::vector<std::string> &env, bool polled) {
    c->name = name;
    if (!spawn(argv, env, c)) {
        say("cannot start %s (%s)", name, argv[0].c_str());
        return false;
    }
    c->polled = polled;
    // Without O_NONBLOCK, child_drain would hang in read once the pipe is empty.
    if (polled)
        fcntl(c->out_fd, F_SETFL, fcntl(c->out_fd, F_GETFL) | O_NONBLOCK);
    else
        c->relaying = pthread_create(&c->relay, nullptr, relay, c) == 0;
    say("started %s (pid %d)", name, static_cast<int>(c->pid));
    return true;
}

void child_drain(Child *c) {
    if (!c->polled || c->out_fd < 0) return;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(c->out_fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR) continue;
        // Stops on an empty pipe as well as on end of file; an unfinished line stays in pending
        // for the next call.
        if (n <= 0) break;
        c->pending.append(buf, n);
    }
    split_lines(c);
}

bool child_poll(Child *c) {
    if (c->pid < 0 || c->ended) return false;
    int st;
    const pid_t r = waitpid(c->pid, &st, WNOHANG);
    if (r == c->pid) {
        // The process is reaped here, so its pid may be reused; this flag keeps later calls from
        // waiting on it or signalling it.
        c->ended = true;
        c->status = st;
        return true;
    }
    return false;
}

void child_report_end(const Child &c) {
    if (WIFEXITED(c.status))
        say("%s exited with status %d", c.name, WEXITSTATUS(c.status));
    else if (WIFSIGNALED(c.status))
        say("%s ended by signal %d", c.name, WTERMSIG(c.status));
}

// Polls every 10 ms during the grace period, then sends SIGKILL and waits without a limit.
void child_stop(Child *c, int sig, double grace) {
    if (c->pid < 0) return;
    if (!c->ended) {
        kill(c->pid, sig);
        const double until = now_mono() + grace;
        while (!child_poll(c) && now_mono() < until) usleep(10000);
        if (!c->ended) {
            kill(c->pid, SIGKILL);
            waitpid(c->pid, &c->status, 0);
            c->ended = true;
        }
        if (c->polled) {
            // Drained before the report, so a polled child's last words appear ahead of its exit
            // message.
            child_drain(c);
            flush_rest(c);
        }
        child_report_end(*c);
    }
    // The thread reads out_fd, so it must be joined before the descriptor is closed.
    if (c->relaying) pthread_join(c->relay, nullptr);
    c->relaying = false;
    // Serves a child whose end child_poll had already noticed; after the drain above it finds
    // nothing left.
    if (c->polled) {
        child_drain(c);
        flush_rest(c);
    }
    if (c->out_fd >= 0) close(c->out_fd);
    c->out_fd = -1;
}

}  // namespace sim
