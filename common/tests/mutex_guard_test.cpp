// The guard unlocks on every way out of its scope, and unlock()/lock()
// let a call run outside the lock.
#include "common/mutex_guard.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <stdexcept>

namespace {

// Checks that the guard holds one shared mutex for exactly as long as it should. is_locked()
// probes that mutex from the same thread, and each test must leave it free, or the next blocks on
// taking it.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

bool is_locked() {
    // A successful trylock takes the mutex, so the probe must release it again before answering.
    if (pthread_mutex_trylock(&g_lock) == EBUSY) return true;
    pthread_mutex_unlock(&g_lock);
    return false;
}

int early_return(bool leave) {
    common::MutexGuard guard(g_lock);
    if (leave) return 1;
    // The return value is computed before the guard is destroyed, so 2 proves the lock was still
    // held here.
    return is_locked() ? 2 : 3;
}

TEST(MutexGuard, UnlocksOnEveryWayOut) {
    EXPECT_EQ(early_return(true), 1);
    EXPECT_FALSE(is_locked());
    EXPECT_EQ(early_return(false), 2);
    EXPECT_FALSE(is_locked());
    try {
        common::MutexGuard guard(&g_lock);
        throw std::runtime_error("x");
    } catch (const std::runtime_error &) {
    }
    EXPECT_FALSE(is_locked());
}

TEST(MutexGuard, UnlockAndRelock) {
    {
        common::MutexGuard guard(g_lock);
        EXPECT_EQ(guard.mutex(), &g_lock);
        guard.unlock();
        EXPECT_FALSE(is_locked());
        guard.unlock();  // twice is harmless
        guard.lock();
        EXPECT_TRUE(is_locked());
    }
    EXPECT_FALSE(is_locked());
    {
        common::MutexGuard guard(g_lock);
        // Leaving the scope after this must not unlock a second time.
        guard.unlock();
    }
    EXPECT_FALSE(is_locked());
}

}  // namespace
