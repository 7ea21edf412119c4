#ifndef ZARNDEV_QORV_ZARN_WITH_MEMORY_H_
#define ZARNDEV_QORV_ZARN_WITH_MEMORY_H_

#include <chrono>
#include <new>
#include <thread>

// Returns what `make` returns, running it again after a short pause when it runs out of memory,
// a few times. For what must not be lost to a shortage that passes, a report above all: nothing
// would make it again. `make` must leave nothing half done when it throws, since it runs again.
// A shortage that lasts (about 30 ms of pauses) rethrows the last std::bad_alloc. Any thread;
// sleeps on it, with whatever locks the caller holds.
template <typename Make>
auto zarn_with_memory(Make&& make) -> decltype(make()) {
  constexpr int kAttempts = 6;
  std::chrono::milliseconds pause(1);
  for (int attempt = 1;; ++attempt) {
    try {
      return make();
    } catch (const std::bad_alloc&) {
      if (attempt == kAttempts) throw;
    }
    std::this_thread::sleep_for(pause);
    pause *= 2;
  }
}

#endif  // ZARNDEV_QORV_ZARN_WITH_MEMORY_H_
