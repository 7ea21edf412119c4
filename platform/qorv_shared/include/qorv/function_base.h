#ifndef QORV_FUNCTION_BASE_H_
#define QORV_FUNCTION_BASE_H_

#include <cstdint>

namespace qorv {

// A member-function pointer kept in two machine words (function address or virtual-slot mark,
// and the object adjustment), so that records of different classes compare alike.
struct any_fn_pointer {
  std::uintptr_t address = 0;
  std::uintptr_t adjustment = 0;

  bool operator==(const any_fn_pointer& other) const {
    return address == other.address && adjustment == other.adjustment;
  }
};

// The untyped record of a bound member-function call {object, stub, member}. The typed
// `qorv::function<Sig>` template builds on it; the looper compares records to drop the work
// items of one bound call.
struct function_base {
  using stub_pointer = void (*)();

  void* object = nullptr;
  stub_pointer stub = nullptr;
  any_fn_pointer member;

  bool operator==(const function_base& other) const {
    return object == other.object && stub == other.stub && member == other.member;
  }
  bool operator!=(const function_base& other) const { return !(*this == other); }
};

}  // namespace qorv

#endif  // QORV_FUNCTION_BASE_H_
