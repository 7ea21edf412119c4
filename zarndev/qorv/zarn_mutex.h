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

  NativeMutex& Native() { return native_; }

 private:
  NativeMutex native_;
};

using ZarnMutex = ZarnBasicMutex<std::mutex>;
// For the classes whose lock is taken again by a call that comes back on the same thread.
using ZarnRecursiveMutex = ZarnBasicMutex<std::recursive_mutex>;

#endif  // ZARNDEV_QORV_ZARN_MUTEX_H_
