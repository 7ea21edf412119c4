#ifndef ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_
#define ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_

#include <atomic>

// A full fence split between a side that passes it often and one that passes it rarely, where
// each side stores and then loads what the other stores, and the two must not both miss the
// other's store. The often side pays a compiler barrier only; the rare side has the kernel make
// every running thread of the process pass a full barrier (membarrier), a system call. Where the
// kernel refuses that, both sides pay a locked operation on one shared word; both ask which only
// once the process has tried to register for it, so they always agree. Usable from any thread.
class ZarnAsymmetricFence {
 public:
  static void Light() {
    if (Expedited()) {
      std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
      Meet();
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
  // Of two sides that meet here, the later one reads the earlier one's write and synchronises
  // with it, so the earlier one's store happens before the later one's load. (A fence would do
  // as well, but ThreadSanitizer does not take fences.)
  static void Meet() { meeting_.fetch_add(0, std::memory_order_acq_rel); }

  inline static std::atomic<unsigned> meeting_{0};
};

#endif  // ZARNDEV_QORV_ZARN_ASYMMETRIC_FENCE_H_
