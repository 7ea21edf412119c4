#ifndef ZARNDEV_QORV_ZARN_LOCK_H_
#define ZARNDEV_QORV_ZARN_LOCK_H_

#include <mutex>
#include <type_traits>
#include <utility>

#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// Holds a ZarnMutex (or ZarnRecursiveMutex) for a scope, as std::unique_lock does, in a way the
// thread-safety analysis follows: `ZarnLock lock(mutex_);`. `Unlock` lets go before a call out
// and `Lock` takes it again; `Native` is the std::unique_lock a condition variable waits on.
template <class Mutex>
class ZARN_SCOPED_CAPABILITY ZarnLock {
 public:
  explicit ZarnLock(Mutex& mutex) ZARN_ACQUIRE(mutex) : lock_(mutex.Native()) {}
  ~ZarnLock() ZARN_RELEASE() {}
  ZarnLock(const ZarnLock&) = delete;
  ZarnLock& operator=(const ZarnLock&) = delete;

  void Lock() ZARN_ACQUIRE() { lock_.lock(); }
  void Unlock() ZARN_RELEASE() { lock_.unlock(); }

  auto& Native() { return lock_; }

 private:
  std::unique_lock<std::remove_reference_t<decltype(std::declval<Mutex&>().Native())>> lock_;
};

#endif  // ZARNDEV_QORV_ZARN_LOCK_H_
