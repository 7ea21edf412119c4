#ifndef ZARNDEV_QORV_ZARN_ROLE_H_
#define ZARNDEV_QORV_ZARN_ROLE_H_

#include <atomic>
#include <cassert>

#include "zarndev/qorv/zarn_thread_annotations.h"

// A role that one thread at a time plays, such as "the step of the running run", for clang's
// thread-safety analysis: members marked ZARN_GUARDED_BY(role) may be touched only between
// `Take` and `HandOver`, so a step that reads one after it handed the role on (to a reply in
// flight, to the next run on another thread) fails the build as a read after an unlock does.
// Whoever takes the role says at that line why it is theirs there (a flag set under a lock, a
// continuation the holder registered).
// The analysis checks a `catch` block with the role as it stood when its `try` began, so that
// `try { End(); } catch (...) { End(); }` passes it: in the debug and sanitizer builds the role
// also checks at run time that it is taken and handed over in turn, with a relaxed flag, which
// orders nothing, so that ThreadSanitizer still sees a real race between two holders. Release
// builds keep nothing and check nothing.
class ZARN_CAPABILITY("role") ZarnRole {
 public:
#ifdef NDEBUG
  void Take() const ZARN_ACQUIRE() {}
  void HandOver() const ZARN_RELEASE() {}
#else
  void Take() const ZARN_ACQUIRE() {
    const bool held = taken_.exchange(true, std::memory_order_relaxed);
    assert(!held && "a role taken while another step holds it");
    static_cast<void>(held);
  }
  void HandOver() const ZARN_RELEASE() {
    const bool held = taken_.exchange(false, std::memory_order_relaxed);
    assert(held && "a role handed over by a step that does not hold it");
    static_cast<void>(held);
  }

 private:
  mutable std::atomic<bool> taken_{false};
#endif
};

#endif  // ZARNDEV_QORV_ZARN_ROLE_H_
