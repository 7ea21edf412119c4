#ifndef ZARNDEV_QORV_SINGLETON_H_
#define ZARNDEV_QORV_SINGLETON_H_

#include <atomic>
#include <cstdlib>
#include <mutex>

namespace qorv {

// One lazily created, process-wide T, destroyed when the process exits or the library is
// unloaded. `instance()` may be called from any thread and takes no lock once T exists; T's
// constructor and destructor run under `mutex_` and must not reach this singleton again.
template <class T>
class singleton {
 public:
  singleton() = delete;

  static T* instance() {
    T* existing = instance_.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    std::lock_guard<std::mutex> lock(mutex_);
    existing = instance_.load(std::memory_order_relaxed);
    if (existing != nullptr) return existing;
    T* created = new T();
    instance_.store(created, std::memory_order_release);
    // Only the creating call gets here, so release runs once per instance. atexit called from
    // a shared library is tied to it and also runs when the library is unloaded.
    std::atexit(&singleton::release);
    return created;
  }

  // Registered by `instance()`; nothing else in the library calls it (tests do, to start again
  // from no instance). No `instance()` may run concurrently.
  static void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    T* existing = instance_.load(std::memory_order_relaxed);
    if (existing == nullptr) return;
    delete existing;
    // A sequentially consistent store rather than a fence, which ThreadSanitizer cannot model.
    instance_.store(nullptr, std::memory_order_seq_cst);
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex mutex_;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SINGLETON_H_
