#ifndef ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_
#define ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_

#include <atomic>

// A full fence split between a side that passes it often and one that passes it rarely, where
// each side stores and then loads what the other stores, and the two must not both miss the
// other's store. The often side pays a compiler barrier only; the rare side has the kernel make
// every running thread of the process pass a full barrier (membarrier), a system call. Where the
// kernel refuses that, both sides pay a full fence; both ask which only once the process has
// tried to register for it, so they always agree. Usable from any thread.
class ZarnAsymmetricFence {
 public:
  static void Light() {
    if (Expedited()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      std::atomic_thread_fence(std::memory_order_seq_cst);
    }
  }

  static void Heavy();

 private:
  // Whether the process is registered for the kernel's barrier; registers on the first call.
  static bool Expedited() {
    static const bool registered = Register();
    return registered;
  }
  static bool Register();
};

#endif  // ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_
