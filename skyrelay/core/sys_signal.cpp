/*
 * Turns asynchronous process signals into ordinary calls on one dedicated thread. Blocking and
 * waiting build their set from the same table, so what is masked is also what sigwait collects. A
 * second table, parallel to the first, holds a handler per signal; it has no lock, so it must be
 * filled before the thread starts.
 */
#include "core/sys_signal.h"

#include <pthread.h>
#include <signal.h>
#include <stdio.h>

#include "core/sys_event.h"

static const int k_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGUSR2};
enum { SIGNAL_COUNT = sizeof k_signals / sizeof k_signals[0] };

static void (*g_handlers[SIGNAL_COUNT])(int);

static void service_signals(sigset_t *set) {
    sigemptyset(set);
    for (int s : k_signals) sigaddset(set, s);
}

int sys_signal_block(void) {
    sigset_t set;
    service_signals(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? 0 : -1;
}

int sys_signal_watch(int signo, void (*handler)(int)) {
    for (int i = 0; i < SIGNAL_COUNT; i++) {
        if (k_signals[i] == signo) {
            // A later registration for the same signal replaces the earlier one.
            g_handlers[i] = handler;
            return 0;
        }
    }
    printf("%s:signal %d is not handled by the service\n", "sys_signal_watch", signo);
    return -1;
}

static void terminate(int signo) {
    printf("%s: get signal %d\n", "terminate", signo);
    sys_event_t ev = {EVENT_TERMINATE, 0, 0};
    sys_event_post(&ev);
}

static void *signal_thread(void *) {
    sigset_t set;
    service_signals(&set);
    for (;;) {
        int signo = 0;
        if (sigwait(&set, &signo) != 0) continue;
        for (int i = 0; i < SIGNAL_COUNT; i++) {
            // A signal without a handler is still taken by sigwait and then ignored.
            if (k_signals[i] == signo && g_handlers[i] != nullptr) g_handlers[i](signo);
        }
    }
    return nullptr;
}

int sys_signal_thread_start(void) {
    const int stop_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
    // The thread sees these writes because they precede pthread_create.
    for (int s : stop_signals) sys_signal_watch(s, terminate);
    pthread_t tid;
    if (pthread_create(&tid, nullptr, signal_thread, nullptr) != 0) {
        printf("%s:create signal thread fail\n", "sys_signal_thread_start");
        return -1;
    }
    pthread_detach(tid);
    return 0;
}
