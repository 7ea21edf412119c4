#ifndef PLATFORM_QORV_SHARED_SRC_MADE_ONCE_H_
#define PLATFORM_QORV_SHARED_SRC_MADE_ONCE_H_

#include <atomic>
#include <mutex>
#include <type_traits>

namespace qorv {

// The object `make` returns, made on the first call and handed to every later one: a
// process-wide object that is never destroyed. It is made under a plain lock, not a one-time
// creation (`std::call_once`, a function-local static with a constructor): a `make` that throws
// lets the lock go and the next call makes it again, where GCC 12's ThreadSanitizer runtime never
// wakes the threads that wait on a one-time creation that threw. Each call site's lambda is a type
// of its own, and so has an object of its own. Any thread.
template <class Make>
auto made_once(Make make) -> decltype(make()) {
  using Made = decltype(make());
  static_assert(std::is_pointer<Made>::value, "made_once keeps a pointer");
  // Both are constant-initialised and need no destruction, so that neither is a one-time
  // creation itself.
  static_assert(std::is_trivially_destructible<std::mutex>::value,
                "a mutex that is never torn down");
  static std::atomic<Made> made{nullptr};
  static std::mutex mutex;
  if (Made existing = made.load(std::memory_order_acquire)) return existing;
  std::lock_guard<std::mutex> lock(mutex);
  if (Made existing = made.load(std::memory_order_relaxed)) return existing;
  Made fresh = make();
  made.store(fresh, std::memory_order_release);
  return fresh;
}

}  // namespace qorv

#endif  // PLATFORM_QORV_SHARED_SRC_MADE_ONCE_H_
