// A bounded queue of pointers between the service's worker threads. The
// queue stores the pointers only: what they point to passes from the putter
// to the getter.
#pragma once

#include <pthread.h>
#include <semaphore.h>

struct msg_queue_t {
    void **slots;          // capacity + 1 slots
    int size;              // capacity + 1
    int head;              // next slot to read
    int tail;              // next slot to write
    int type;              // 0: get blocks until an item comes; else get returns at once
    pthread_mutex_t lock;  // guards slots, head, tail, type
    sem_t items;           // one count per item put and not yet taken
};

// Null (with a message) when the queue cannot be made.
msg_queue_t *msg_queue_create(int capacity, int type);
int msg_queue_destory(msg_queue_t *queue);
int msg_queue_type_set(msg_queue_t *queue, int type);
int msg_queue_is_empty(msg_queue_t *queue);
int msg_queue_is_full(msg_queue_t *queue);
int msg_queue_get_used_count(msg_queue_t *queue);
// 0, or -1 when the queue is full (the caller keeps the item).
int msg_queue_put(msg_queue_t *queue, void *item);
// The oldest item, or null (non-blocking queue empty, or flushed meanwhile).
void *msg_queue_get(msg_queue_t *queue);
// Wakes one getter waiting on a blocking queue; it returns null when no
// item is there.
int msg_queue_wake(msg_queue_t *queue);
// Drops every item (without releasing it) and resets the count.
int msg_queue_flush(msg_queue_t *queue);
