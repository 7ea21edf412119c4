#ifndef COMMON_ZARN_FORK_WATCH_H_
#define COMMON_ZARN_FORK_WATCH_H_

#include <atomic>

// Tells a child of fork() from the process that started the SDK. The child has a copy of the
// SDK's state but none of the threads that state waits for (the loopers, the network library's),
// and locks held on them at the fork stay held: it cannot go on with that state, so every export
// asks first, at the boundary they all pass (`zarn_export`), and returns its empty value at
// once, touching no lock, allocating nothing and waiting for nothing. Any thread.
class ZarnForkWatch {
 public:
  // Watches for fork() from now on; every `Init` calls it before it starts anything.
  static void Arm();
  // True in a child of fork() of a process that had called `Arm`, and in the child's children.
  static bool InChild() { return in_child_.load(std::memory_order_relaxed); }

 private:
  static void OnChild();

  static std::atomic<bool> in_child_;
};

#endif  // COMMON_ZARN_FORK_WATCH_H_
