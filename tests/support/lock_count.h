#ifndef TESTS_SUPPORT_LOCK_COUNT_H_
#define TESTS_SUPPORT_LOCK_COUNT_H_

namespace zarn_test {

// Counts the locks taken through the threads library (pthread_mutex_lock, _trylock, _timedlock,
// pthread_rwlock_rdlock, _wrlock, and their try and timed forms: every std::mutex and
// std::shared_mutex) by any thread while the count is on: for a child of fork(), which must take
// none, since a lock that a thread of the parent held at the fork stays held in the child for
// ever, whether or not it was held this time. The C library's own locks (the allocator's, stdio's)
// are not counted. The program must list tests/support/lock_count.cc among its own sources and
// export its symbols (ENABLE_EXPORTS), so that the shared libraries' locks reach it; it forwards
// each to the next definition, a sanitizer's where there is one. Allocates nothing once a kind of
// lock has been taken once.
class LockCount {
 public:
  // Counts from 0 from now on.
  static void Start();
  // Stops counting, and returns the locks taken since `Start`.
  static long Stop();
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_LOCK_COUNT_H_
