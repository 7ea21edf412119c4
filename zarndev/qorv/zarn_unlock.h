#ifndef ZARNDEV_QORV_ZARN_UNLOCK_H_
#define ZARNDEV_QORV_ZARN_UNLOCK_H_

#include "zarndev/qorv/zarn_thread_annotations.h"

// Lets go of a ZarnMutex that the caller holds for a scope and takes it back at the scope's end,
// also when the scope is left by an exception: for a function that must hold the mutex on entry
// and on return but not while it calls out (`ZarnUnlock unlock(mutex_);`). The analysis knows
// the mutex is not held inside the scope.
template <class Mutex>
class ZARN_SCOPED_CAPABILITY ZarnUnlock {
 public:
  explicit ZarnUnlock(Mutex& mutex) ZARN_RELEASE(mutex) : mutex_(mutex) { mutex_.Unlock(); }
  // Takes it back: for a scope that began by letting go, the analysis reads the release of its
  // end as that.
  ~ZarnUnlock() ZARN_RELEASE() { mutex_.Lock(); }
  ZarnUnlock(const ZarnUnlock&) = delete;
  ZarnUnlock& operator=(const ZarnUnlock&) = delete;

 private:
  Mutex& mutex_;
};

#endif  // ZARNDEV_QORV_ZARN_UNLOCK_H_
