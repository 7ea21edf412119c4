#ifndef ZARNDEV_QORV_FUNCTION_H_
#define ZARNDEV_QORV_FUNCTION_H_

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "qorv/function_base.h"

namespace qorv {

// The class and call signature of a member-function pointer type. `object_type` is const for a
// const member, so that such a member binds to a const object.
template <class Mfn>
struct member_function_traits;

template <class Class, class R, class... Args>
struct member_function_traits<R (Class::*)(Args...)> {
  using object_type = Class;
  using signature = R(Args...);
};
template <class Class, class R, class... Args>
struct member_function_traits<R (Class::*)(Args...) const> {
  using object_type = const Class;
  using signature = R(Args...);
};
template <class Class, class R, class... Args>
struct member_function_traits<R (Class::*)(Args...) noexcept> {
  using object_type = Class;
  using signature = R(Args...);
};
template <class Class, class R, class... Args>
struct member_function_traits<R (Class::*)(Args...) const noexcept> {
  using object_type = const Class;
  using signature = R(Args...);
};

template <class Sig>
class function;

// A bound member-function call {object, stub, member}. It adds no state to `function_base`, so
// the looper and the signals compare and keep records of any signature alike; two records are
// the same bound call when all three fields are equal. A plain value: copy it to any thread.
template <class R, class... Args>
class function<R(Args...)> : public function_base {
 public:
  using stub_type = R (*)(void* object, const any_fn_pointer& member, Args&&... args);

  // One stub per class and member type: turns the untyped record back into the typed call.
  // A parameter taken by value is move-constructed from the argument. Never inlined: stubs run
  // through the record's pointer anyway, and inlined into a caller that knows a small
  // non-polymorphic object, the virtual-call branch of the member pointer draws false
  // out-of-bounds warnings.
  template <class Class, class Mfn>
  struct mfn_stub {
    __attribute__((noinline)) static R invoke(void* object, const any_fn_pointer& member,
                                              Args&&... args) {
      const std::uintptr_t words[2] = {member.address, member.adjustment};
      Mfn typed;
      std::memcpy(&typed, words, sizeof typed);
      return (static_cast<Class*>(object)->*typed)(std::forward<Args>(args)...);
    }
  };

  function() = default;

  // Binds `mfn` of `target`; the member must have exactly this signature. The record keeps the
  // owner's own address, also for a member of a base class that lies at an offset inside it, so
  // that removal and disconnection by owner find it; the stub converts back from the owner.
  template <class Owner, class Mfn>
  function(Owner* target, Mfn mfn) {
    using traits = member_function_traits<Mfn>;
    static_assert(std::is_same<typename traits::signature, R(Args...)>::value,
                  "the member's signature differs from the bound call's");
    static_assert(std::is_convertible<Owner*, typename traits::object_type*>::value,
                  "the member is not one of the owner's");
    std::uintptr_t words[2];
    static_assert(sizeof(Mfn) == sizeof words, "a member pointer must take two words");
    object = const_cast<void*>(static_cast<const void*>(target));
    stub = reinterpret_cast<stub_pointer>(&mfn_stub<Owner, Mfn>::invoke);
    std::memcpy(words, &mfn, sizeof words);
    member.address = words[0];
    member.adjustment = words[1];
  }

  // Each argument is taken as a copy and handed on as an rvalue.
  R operator()(Args... args) const { return call(*this, std::forward<Args>(args)...); }

  // Calls an untyped record that was made as a `function` of this signature.
  static R call(const function_base& record, Args... args) {
    return reinterpret_cast<stub_type>(record.stub)(record.object, record.member,
                                                    std::forward<Args>(args)...);
  }
};

// The bound-call record of (object, member), as work items and signal slots store it; what
// `looper::remove_posts`, `looper::remove_delayed` and `xsignal::disconnect` compare against.
template <class Owner, class Mfn>
function<typename member_function_traits<Mfn>::signature> bind_call(Owner* object, Mfn member) {
  return {object, member};
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_FUNCTION_H_
