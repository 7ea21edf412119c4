#ifndef ZARNDEV_QORV_CONTINUATION_SLOT_H_
#define ZARNDEV_QORV_CONTINUATION_SLOT_H_

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "zarndev/qorv/callable.h"

namespace qorv {

// Owns the one continuation a promise state calls in one direction. A continuation that fits is
// built in the slot's own storage, so that installing the usual one allocates nothing beside
// the state it lives in; a larger or over-aligned one goes to the heap. Not synchronised: the
// promise state guards it with its mutex.
class continuation_slot {
 public:
  // Room for a continuation object of a few captured pointers and shared references, which
  // need no more than a pointer's alignment: a stricter one would pad every promise state.
  static constexpr std::size_t kInlineSize = 64;
  static constexpr std::size_t kInlineAlign = alignof(void*);

  continuation_slot() = default;
  ~continuation_slot() { reset(); }
  continuation_slot(const continuation_slot&) = delete;
  continuation_slot& operator=(const continuation_slot&) = delete;

  // Destroys the continuation held, then builds a C from `args` in its place.
  template <typename C, typename... A>
  void emplace(A&&... args) {
    static_assert(std::is_base_of<callable, C>::value, "a continuation is a qorv::callable");
    reset();
    if constexpr (sizeof(C) <= kInlineSize && alignof(C) <= kInlineAlign) {
      held_ = ::new (static_cast<void*>(storage_)) C(std::forward<A>(args)...);
    } else {
      held_ = new C(std::forward<A>(args)...);
    }
  }

  void reset() {
    callable* held = std::exchange(held_, nullptr);
    if (held == nullptr) return;
    if (in_storage(held)) {
      held->~callable();
    } else {
      delete held;
    }
  }

  callable* get() const { return held_; }

 private:
  // Whether `held` was built here: its `callable` part lies inside the storage.
  bool in_storage(const callable* held) const {
    return reinterpret_cast<std::uintptr_t>(held) - reinterpret_cast<std::uintptr_t>(storage_) <
           kInlineSize;
  }

  // First: a slot that holds nothing is read no further.
  callable* held_ = nullptr;
  alignas(kInlineAlign) unsigned char storage_[kInlineSize];
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_CONTINUATION_SLOT_H_
