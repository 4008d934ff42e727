// A scoped lock for a pthread mutex: locked for the guard's scope, unlocked
// on every way out of it. The mutex stays a pthread mutex, so its attributes
// (process-shared, robust, priority inheritance) and condition variables on
// any clock keep working.
//
//   common::MutexGuard guard(s_lock);
//   if (!ready) return -1;                      // unlocks
//   pthread_cond_timedwait(&cond, guard.mutex(), &until);
#pragma once

#include <pthread.h>

namespace common {

class MutexGuard {
  public:
    explicit MutexGuard(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
    explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
    ~MutexGuard() {
        if (locked_) pthread_mutex_unlock(m_);
    }
    MutexGuard(const MutexGuard &) = delete;
    MutexGuard &operator=(const MutexGuard &) = delete;

    // Unlocks before the end of the scope (for a call that must not run
    // under the lock); lock() takes it again.
    void unlock() {
        if (locked_) pthread_mutex_unlock(m_);
        locked_ = false;
    }
    void lock() {
        if (!locked_) pthread_mutex_lock(m_);
        locked_ = true;
    }
    pthread_mutex_t *mutex() const { return m_; }

  private:
    pthread_mutex_t *m_;
    bool locked_ = true;
};

}  // namespace common
