#ifndef ZARNDEV_QORV_SINGLETON_H_
#define ZARNDEV_QORV_SINGLETON_H_

#include <atomic>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"

namespace qorv {

// One lazily created, process-wide T that lives until the process ends: looper and network
// threads may reach it while the process exits, so the exit neither destroys it under them nor
// waits for them to let go of it. `instance()` may be called from any thread and takes no lock
// once T exists; T's constructor and destructor run under `mutex_` and must not reach this
// singleton again.
template <class T>
class singleton {
 public:
  singleton() = delete;

  static T* instance() {
    T* existing = instance_.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    ZarnLock lock(mutex_);
    existing = instance_.load(std::memory_order_relaxed);
    if (existing != nullptr) return existing;
    T* created = new T();
    instance_.store(created, std::memory_order_release);
    return created;
  }

  // Destroys the instance. The library never calls it; tests do, to start again from no
  // instance. No `instance()` may run concurrently.
  static void release() {
    ZarnLock lock(mutex_);
    T* existing = instance_.load(std::memory_order_relaxed);
    if (existing == nullptr) return;
    delete existing;
    // A sequentially consistent store rather than a fence, which ThreadSanitizer cannot model.
    instance_.store(nullptr, std::memory_order_seq_cst);
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
  static inline ZarnMutex mutex_;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SINGLETON_H_
