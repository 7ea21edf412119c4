#ifndef ZARNDEV_QORV_ZARN_MUTEX_H_
#define ZARNDEV_QORV_ZARN_MUTEX_H_

#include <mutex>

#include "zarndev/qorv/zarn_thread_annotations.h"

// A standard mutex that clang's thread-safety analysis knows as a lock: members marked
// ZARN_GUARDED_BY(it) may be touched only while a ZarnLock holds it. `Native` is for the
// condition variables that wait on it; a predicate they call runs with it held, which the
// predicate states with `AssertHeld`.
template <class NativeMutex>
class ZARN_CAPABILITY("mutex") ZarnBasicMutex {
 public:
  ZarnBasicMutex() = default;
  ZarnBasicMutex(const ZarnBasicMutex&) = delete;
  ZarnBasicMutex& operator=(const ZarnBasicMutex&) = delete;

  void Lock() ZARN_ACQUIRE() { native_.lock(); }
  void Unlock() ZARN_RELEASE() { native_.unlock(); }
  bool TryLock() ZARN_TRY_ACQUIRE(true) { return native_.try_lock(); }

  // Checks nothing at run time: tells the analysis that the caller holds it where the analysis
  // cannot see so.
  void AssertHeld() const ZARN_ASSERT_CAPABILITY(this) {}

  // Waits on `cv` (for std::mutex a std::condition_variable, else a
  // std::condition_variable_any) until `ready()` holds, letting go of the mutex meanwhile: for a
  // function called with it held, whose caller's ZarnLock keeps it. `ready` runs with it held.
  template <class Condition, class Predicate>
  void Await(Condition& cv, Predicate ready) ZARN_REQUIRES(this) {
    // The wait takes the mutex again before it returns or throws; the caller's lock still owns it.
    struct Adopted {
      ~Adopted() { lock.release(); }
      std::unique_lock<NativeMutex> lock;
    } held{std::unique_lock<NativeMutex>(native_, std::adopt_lock)};
    cv.wait(held.lock, ready);
  }

  NativeMutex& Native() { return native_; }

 private:
  NativeMutex native_;
};

using ZarnMutex = ZarnBasicMutex<std::mutex>;
// For the classes whose lock is taken again by a call that comes back on the same thread.
using ZarnRecursiveMutex = ZarnBasicMutex<std::recursive_mutex>;

#endif  // ZARNDEV_QORV_ZARN_MUTEX_H_
