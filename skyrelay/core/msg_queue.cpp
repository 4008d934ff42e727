/*
 * Passes pointers through a ring buffer guarded by a mutex, with a semaphore counting what getters
 * may take. A put fills a slot under the lock and then posts; a get first takes a count, waiting
 * for it or not according to the type, and only then locks to remove the slot. Counts can exist
 * without an item, after a wake for instance, so a get checks the ring again and may return null.
 */
#include "core/msg_queue.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

static int param_error(const char *op) {
    printf("%s:param error\r\n", op);
    return -1;
}

msg_queue_t *msg_queue_create(int capacity, int type) {
    // The upper bound keeps the index sums within an int: size is at most 0x3fffffff, and tail -
    // head + size stays below twice that.
    if (capacity < 1 || capacity >= 0x3fffffff) {
        param_error("msg_queue_create");
        return nullptr;
    }
    msg_queue_t *q = static_cast<msg_queue_t *>(calloc(1, sizeof *q));
    void **slots = static_cast<void **>(calloc((size_t)capacity + 1, sizeof(void *)));
    if (q == nullptr || slots == nullptr) {
        free(q);
        free(slots);
        printf("%s:create msg queue failed!!!\r\n", "msg_queue_create");
        return nullptr;
    }
    q->slots = slots;
    // One slot stays unused so that full and empty differ. Capacity 3 gives 4 slots: head 0 and
    // tail 3 is full, equal indexes are empty.
    q->size = capacity + 1;
    q->head = 0;
    q->tail = 0;
    q->type = type;
    if (pthread_mutex_init(&q->lock, nullptr) != 0 || sem_init(&q->items, 0, 0) != 0) {
        free(slots);
        free(q);
        printf("%s:create msg queue failed!!!\r\n", "msg_queue_create");
        return nullptr;
    }
    return q;
}

// No thread may still use or wait on the queue. Items left in it are not released.
int msg_queue_destory(msg_queue_t *queue) {
    if (queue == nullptr) return param_error("msg_queue_destory");
    sem_destroy(&queue->items);
    pthread_mutex_destroy(&queue->lock);
    free(queue->slots);
    free(queue);
    return 0;
}

int msg_queue_type_set(msg_queue_t *queue, int type) {
    if (queue == nullptr) return param_error("msg_queue_type_set");
    pthread_mutex_lock(&queue->lock);
    queue->type = type;
    pthread_mutex_unlock(&queue->lock);
    return 0;
}

int msg_queue_is_empty(msg_queue_t *queue) {
    if (queue == nullptr) return param_error("msg_queue_is_empty");
    pthread_mutex_lock(&queue->lock);
    int empty = queue->head == queue->tail;
    pthread_mutex_unlock(&queue->lock);
    return empty;
}

int msg_queue_is_full(msg_queue_t *queue) {
    if (queue == nullptr) return param_error("msg_queue_is_full");
    pthread_mutex_lock(&queue->lock);
    int full = (queue->tail + 1) % queue->size == queue->head;
    pthread_mutex_unlock(&queue->lock);
    return full;
}

int msg_queue_get_used_count(msg_queue_t *queue) {
    if (queue == nullptr) return param_error("msg_queue_get_used_count");
    pthread_mutex_lock(&queue->lock);
    // Adding size keeps the difference positive after a wrap: head 3, tail 1, size 4 gives 2.
    int used = (queue->tail - queue->head + queue->size) % queue->size;
    pthread_mutex_unlock(&queue->lock);
    return used;
}

int msg_queue_put(msg_queue_t *queue, void *item) {
    if (queue == nullptr) return param_error("msg_queue_put");
    pthread_mutex_lock(&queue->lock);
    if ((queue->tail + 1) % queue->size == queue->head) {
        pthread_mutex_unlock(&queue->lock);
        printf("%s:msg queue is full!!!\r\n", "msg_queue_put");
        return -1;
    }
    queue->slots[queue->tail] = item;
    queue->tail = (queue->tail + 1) % queue->size;
    pthread_mutex_unlock(&queue->lock);
    // Posted after the item is stored, so a getter woken by it finds the slot filled.
    sem_post(&queue->items);
    return 0;
}

void *msg_queue_get(msg_queue_t *queue) {
    if (queue == nullptr) {
        param_error("msg_queue_get");
        return nullptr;
    }
    // The type is copied and the lock released before waiting, since a getter sleeping with the
    // lock would block every put. A later type change does not wake it.
    pthread_mutex_lock(&queue->lock);
    int type = queue->type;
    pthread_mutex_unlock(&queue->lock);
    if (type == 0) {
        while (sem_wait(&queue->items) != 0) {
            if (errno != EINTR) return nullptr;
        }
    } else if (sem_trywait(&queue->items) != 0) {
        return nullptr;
    }
    void *item = nullptr;
    pthread_mutex_lock(&queue->lock);
    // The ring can be empty despite the count: after a wake, or when a flush came between the wait
    // and this lock.
    if (queue->head != queue->tail) {
        item = queue->slots[queue->head];
        queue->slots[queue->head] = nullptr;
        queue->head = (queue->head + 1) % queue->size;
    }
    pthread_mutex_unlock(&queue->lock);
    return item;
}

int msg_queue_wake(msg_queue_t *queue) {
    if (queue == nullptr) return param_error("msg_queue_wake");
    sem_post(&queue->items);
    return 0;
}

int msg_queue_flush(msg_queue_t *queue) {
    if (queue == nullptr) {
        param_error("msg_queue_flush");
        return 0;
    }
    pthread_mutex_lock(&queue->lock);
    for (int i = 0; i < queue->size; i++) queue->slots[i] = nullptr;
    queue->head = 0;
    queue->tail = 0;
    while (sem_trywait(&queue->items) == 0) {
    }
    pthread_mutex_unlock(&queue->lock);
    return 0;
}
