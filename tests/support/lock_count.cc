/*
 * Counts calls of the threads library's lock functions made while counting is on, by defining
 * exported replacements that bump a shared counter and then forward to the next definition. Start
 * zeroes the count and turns counting on; Stop turns it off and returns the total. The flag and
 * the counter are atomics shared by every thread, read and bumped with relaxed order on the lock
 * path.
 */
#include "tests/support/lock_count.h"

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

#include <atomic>

namespace zarn_test {
namespace {

// Every replacement checks this flag, so locks taken outside Start and Stop cost only one load.
std::atomic<bool> g_counting{false};
std::atomic<long> g_locks{0};

void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_locks.fetch_add(1, std::memory_order_relaxed);
}

template <typename Fn>
Fn Next(const char* name) {
  // RTLD_NEXT finds the definition that follows this object in the search order, so a replacement
  // never calls itself.
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

void LockCount::Start() {
  // The count is zeroed before counting starts, so nothing from an earlier stretch is kept.
  g_locks.store(0);
  g_counting.store(true);
}

long LockCount::Stop() {
  g_counting.store(false);
  return g_locks.load();
}

}  // namespace zarn_test

// A lock-taking call `name` of the threads library, counted and forwarded.
#define ZARN_TEST_COUNTED_LOCK(name, params, args)                    \
  extern "C" __attribute__((visibility("default"))) int name params { \
    static const auto next = zarn_test::Next<int(*) params>(#name);   \
    zarn_test::Count();                                               \
    return next args;                                                 \
  }

// Each replacement resolves `next` once, on its first call, and keeps it in a function-local
// static.
ZARN_TEST_COUNTED_LOCK(pthread_mutex_lock, (pthread_mutex_t * mutex), (mutex))
ZARN_TEST_COUNTED_LOCK(pthread_mutex_trylock, (pthread_mutex_t * mutex), (mutex))
ZARN_TEST_COUNTED_LOCK(pthread_mutex_timedlock,
                       (pthread_mutex_t * mutex, const struct timespec* until), (mutex, until))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_rdlock, (pthread_rwlock_t * lock), (lock))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_wrlock, (pthread_rwlock_t * lock), (lock))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_tryrdlock, (pthread_rwlock_t * lock), (lock))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_trywrlock, (pthread_rwlock_t * lock), (lock))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_timedrdlock,
                       (pthread_rwlock_t * lock, const struct timespec* until), (lock, until))
ZARN_TEST_COUNTED_LOCK(pthread_rwlock_timedwrlock,
                       (pthread_rwlock_t * lock, const struct timespec* until), (lock, until))
