/*
 * Carries small events from the threads that post them to a loop that stops actions, switches the
 * live camera and the access point, and ends the process. sys_event_post copies an event into the
 * ring under its lock and signals; the wait functions take the oldest one out under the same lock.
 * sys_event_loop passes each event to sys_event_handle, whose return value of 1 makes it exit.
 */
#include "core/sys_event.h"

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "common/deadline.h"
#include "core/action.h"
#include "core/sys_hooks.h"
#include "core/sys_spawn.h"

enum { RING_SLOTS = 5 };

// Empty when write == read, so at most RING_SLOTS - 1 events wait. A
// termination that finds the ring full is remembered in `terminate_kept`
// and handed out once the ring has drained.
static struct {
    sys_event_t slots[RING_SLOTS];
    // `write` is the next slot to fill and `read` the oldest unread one; both stay within 0 to 4.
    int write;
    int read;
    bool terminate_kept;
    pthread_mutex_t lock;
    pthread_cond_t cond;
} g_ring = {{}, 0, 0, false, PTHREAD_MUTEX_INITIALIZER, PTHREAD_COND_INITIALIZER};

void sys_event_init(void) {}

int sys_event_post(const sys_event_t *event) {
    if (event == nullptr) return -1;
    int rc = 0;
    pthread_mutex_lock(&g_ring.lock);
    // With write 4 and read 0, next is 0 and equals read: four events wait and the ring is full.
    int next = (g_ring.write + 1) % RING_SLOTS;
    if (next == g_ring.read) {
        if (event->type == EVENT_TERMINATE) {
            // A flag, not a count: several terminations that meet a full ring are delivered as
            // one. rc stays 0, so the waiter is still signalled.
            g_ring.terminate_kept = true;
        } else {
            rc = -1;
        }
    } else {
        g_ring.slots[g_ring.write] = *event;
        g_ring.write = next;
    }
    if (rc == 0) pthread_cond_signal(&g_ring.cond);
    pthread_mutex_unlock(&g_ring.lock);
    // Printed after the unlock, so slow output does not hold up other threads using the ring.
    if (rc != 0)
        printf("%s:event ring is full, event %d dropped\n", "sys_event_post", (int)event->type);
    return rc;
}

// Call with the lock held.
static bool ring_ready(void) {
    return g_ring.read != g_ring.write || g_ring.terminate_kept;
}

// Call with the lock held and only when ring_ready() is true; on an empty ring it would hand out a
// termination nobody posted. Slots go first, so events posted while a termination is kept are also
// delivered before it.
static void ring_take(sys_event_t *event) {
    if (g_ring.read != g_ring.write) {
        *event = g_ring.slots[g_ring.read];
        g_ring.read = (g_ring.read + 1) % RING_SLOTS;
    } else {
        event->type = EVENT_TERMINATE;
        event->param1 = 0;
        event->param2 = 0;
        g_ring.terminate_kept = false;
    }
}

// The wait gives up the lock while asleep, and the loop tests the ring again on waking because a
// condition wait may return without a signal.
int sys_event_wait(sys_event_t *event) {
    if (event == nullptr) return -1;
    pthread_mutex_lock(&g_ring.lock);
    while (!ring_ready()) pthread_cond_wait(&g_ring.cond, &g_ring.lock);
    ring_take(event);
    pthread_mutex_unlock(&g_ring.lock);
    return 0;
}

int sys_event_timedwait(sys_event_t *event, int timeout_ms) {
    if (event == nullptr) return -1;
    // An absolute deadline keeps repeated wake-ups from stretching the timeout. The clock must be
    // CLOCK_REALTIME, which a statically initialised condition variable uses.
    const struct timespec until = common::deadline_in_ms(timeout_ms, CLOCK_REALTIME);
    int rc = 0;
    pthread_mutex_lock(&g_ring.lock);
    while (!ring_ready() && rc == 0)
        rc = pthread_cond_timedwait(&g_ring.cond, &g_ring.lock, &until);
    int result = -1;
    // The ring decides, not rc: an event that arrives just as the time runs out is still
    // delivered.
    if (ring_ready()) {
        ring_take(event);
        result = 0;
    }
    pthread_mutex_unlock(&g_ring.lock);
    return result;
}

int sys_event_count(void) {
    pthread_mutex_lock(&g_ring.lock);
    // Adding RING_SLOTS keeps the difference positive after a wrap: write 1 and read 4 give (1 - 4
    // + 5) % 5 = 2.
    int n =
        (g_ring.write - g_ring.read + RING_SLOTS) % RING_SLOTS + (g_ring.terminate_kept ? 1 : 0);
    pthread_mutex_unlock(&g_ring.lock);
    return n;
}

void sys_event_reset(void) {
    pthread_mutex_lock(&g_ring.lock);
    g_ring.write = 0;
    g_ring.read = 0;
    g_ring.terminate_kept = false;
    pthread_mutex_unlock(&g_ring.lock);
}

// The actions the loop stops, looked up once when the loop starts.
static struct {
    bool bound;
    action_obj_t *recorder;
    action_obj_t *photos;
    action_obj_t *algorithm;
} g_loop;

static action_obj_t *loop_find(const char *name) {
    action_obj_t *a = action_find(name);
    if (a == nullptr) printf("%s: get %s error\n", "sys_event_loop", name);
    return a;
}

static void loop_bind(void) {
    if (g_loop.bound) return;
    g_loop.recorder = loop_find("action recorder");
    g_loop.photos = loop_find("action take photos");
    g_loop.algorithm = loop_find("action image algorithm");
    // Set even when a lookup failed, so a missing action is reported once and not searched for
    // again. g_loop has no lock; keep its use to one thread.
    g_loop.bound = true;
}

static void live_close_request(void) {
    if (sys_hooks()->live_close_request != nullptr) sys_hooks()->live_close_request();
}

static void live_camera_stop(void) {
    if (sys_hooks()->live_camera_stop != nullptr) sys_hooks()->live_camera_stop();
}

static void live_camera_start(void) {
    if (sys_hooks()->live_camera_start != nullptr) sys_hooks()->live_camera_start();
}

// The argument list must end with a null pointer. The result of sys_spawn is not used, so a failed
// command does not stop the event's handling.
static void access_point(const char *what) {
    const char *argv[] = {"hostapd_cli", "-i", "wlan0", what, nullptr};
    sys_spawn(argv);
}

int sys_event_handle(const sys_event_t *event) {
    if (event == nullptr) return 0;
    loop_bind();
    switch (event->type) {
        case EVENT_RECORD_STOP:
            action_run_exit(g_loop.recorder, nullptr);
            break;
        case EVENT_CAMERA_RESTART:
            action_run_exit(g_loop.algorithm, nullptr);
            live_camera_stop();
            live_camera_start();
            break;
        case EVENT_CLIENT_GONE:
            live_close_request();
            action_run_exit(g_loop.recorder, nullptr);
            action_run_exit(g_loop.algorithm, nullptr);
            break;
        case EVENT_TERMINATE:
            action_run_exit(g_loop.recorder, nullptr);
            action_run_exit(g_loop.algorithm, nullptr);
            // Comes after the actions are told to exit and before the return, since the loop ends
            // the process right afterwards.
            sync();
            return 1;
        case EVENT_LOW_POWER_ENTER:
            live_close_request();
            action_run_exit(g_loop.recorder, nullptr);
            action_run_exit(g_loop.algorithm, nullptr);
            live_camera_stop();
            access_point("disable");
            printf("system enter low power mode...\n");
            break;
        // Undoes only the camera and access point steps of entering low power; the recorder and
        // the algorithm are not started again here.
        case EVENT_LOW_POWER_EXIT:
            live_camera_start();
            access_point("enable");
            break;
        // Unknown types are ignored and the loop goes on.
        default:
            break;
    }
    return 0;
}

void sys_event_loop(void) {
    loop_bind();
    for (;;) {
        sys_event_t event;
        sys_event_wait(&event);
        if (sys_event_handle(&event) == 1) {
            fflush(nullptr);
            exit(0);
        }
    }
}
