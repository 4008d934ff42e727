// The system event ring: five slots of small events that any thread posts
// and the main thread consumes in its event loop, plus that loop.
#pragma once

#include <stdint.h>

enum {
    EVENT_RECORD_STOP = 8,
    EVENT_CAMERA_RESTART = 9,
    EVENT_CLIENT_GONE = 10,
    EVENT_TERMINATE = 11,
    EVENT_LOW_POWER_ENTER = 12,
    EVENT_LOW_POWER_EXIT = 13,
};

struct sys_event_t {
    int32_t type;
    int32_t param1;
    int32_t param2;
};

// The ring is statically initialised; this only exists for the start-up
// step that names it and does nothing.
void sys_event_init(void);

// Copies the event into the ring and wakes the waiter. The ring holds at
// most four unread events: when it is full a new event is dropped with a
// message (-1), except EVENT_TERMINATE, which is always kept and delivered
// after the events already waiting. Not for use inside a signal handler.
int sys_event_post(const sys_event_t *event);

// Takes the next event, waiting while the ring is empty. Returns 0.
int sys_event_wait(sys_event_t *event);
// The same with a time limit in milliseconds: -1 when nothing came.
int sys_event_timedwait(sys_event_t *event, int timeout_ms);
// Number of unread events (a kept termination counts).
int sys_event_count(void);
// Empties the ring (unit tests only).
void sys_event_reset(void);

// Acts on one event as the event loop does. Returns 1 for EVENT_TERMINATE
// (the caller then ends the process), else 0.
int sys_event_handle(const sys_event_t *event);

// The event loop, the tail of the "action image_trans" run operation: looks
// up the actions it stops once, then consumes the ring forever. On
// EVENT_TERMINATE it stops the recorder and the image algorithm, flushes the
// file systems and exits the process with status 0.
void sys_event_loop(void);
