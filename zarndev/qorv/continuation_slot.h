#ifndef ZARNDEV_QORV_CONTINUATION_SLOT_H_
#define ZARNDEV_QORV_CONTINUATION_SLOT_H_

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "qorv/callable.h"

namespace qorv {

// Owns the one continuation a promise state calls in one direction. A continuation that fits is
// built in the slot's own storage, so that installing the usual one allocates nothing beside
// the state it lives in; a larger one goes to the heap. Not synchronised: the promise state
// guards it with its mutex.
class continuation_slot {
 public:
  // Room for a continuation object of a few captured pointers and shared references.
  static constexpr std::size_t kInlineSize = 64;

  continuation_slot() = default;
  ~continuation_slot() { reset(); }
  continuation_slot(const continuation_slot&) = delete;
  continuation_slot& operator=(const continuation_slot&) = delete;

  // Destroys the continuation held, then builds a C from `args` in its place.
  template <typename C, typename... A>
  void emplace(A&&... args) {
    static_assert(std::is_base_of<callable, C>::value, "a continuation is a qorv::callable");
    reset();
    if constexpr (sizeof(C) <= kInlineSize && alignof(C) <= alignof(std::max_align_t)) {
      held_ = ::new (static_cast<void*>(storage_)) C(std::forward<A>(args)...);
      inline_ = true;
    } else {
      held_ = new C(std::forward<A>(args)...);
      inline_ = false;
    }
  }

  void reset() {
    callable* held = std::exchange(held_, nullptr);
    if (held == nullptr) return;
    if (inline_) {
      held->~callable();
    } else {
      delete held;
    }
  }

  callable* get() const { return held_; }

 private:
  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
  callable* held_ = nullptr;
  bool inline_ = false;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_CONTINUATION_SLOT_H_
