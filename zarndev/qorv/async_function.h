#ifndef ZARNDEV_QORV_ASYNC_FUNCTION_H_
#define ZARNDEV_QORV_ASYNC_FUNCTION_H_

#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "qorv/async_invokable.h"
#include "zarndev/qorv/function.h"
#include "zarndev/qorv/zarn_contain.h"

namespace qorv {

template <class Sig>
class async_function_t;

// A posted work item: a bound call with copies of the arguments it is to receive, run once by
// the looper it is posted to (`looper::post`, `looper::post_delayed`) and dropped unrun by bound
// call or by owner. Built on any thread; from the post on only the looper touches it.
template <class R, class... Args>
class async_function_t<R(Args...)> final : public async_invokable {
 public:
  // `args` are converted to and stored as decayed copies of Args.
  template <class... A>
  async_function_t(const void* item_owner, const function<R(Args...)>& call, A&&... args)
      : call_(call), args_(std::forward<A>(args)...) {
    owner = item_owner;
  }

  // An item of signature void() that owns `callable` and binds its call operator.
  explicit async_function_t(std::function<void()> callable, const void* item_owner = nullptr)
      : callable_(std::make_unique<std::function<void()>>(std::move(callable))),
        call_(static_cast<const std::function<void()>*>(callable_.get()),
              &std::function<void()>::operator()) {
    owner = item_owner;
  }

  async_function_t(const async_function_t&) = delete;
  async_function_t& operator=(const async_function_t&) = delete;

  // Each run gets fresh copies, so the stored arguments stay as they were posted. What the call
  // throws stops here: the support library's looper thread is not ours to end.
  void invoke() override {
    before_invoke();
    contain("a posted item threw, the rest of its work is dropped",
            [this] { std::apply([this](const auto&... stored) { call_(stored...); }, args_); });
    after_invoke();
  }

  const function_base* func() const override { return &call_; }

 private:
  std::unique_ptr<std::function<void()>> callable_;
  function<R(Args...)> call_;
  std::tuple<std::decay_t<Args>...> args_;
};

// A work item that calls `member` of `object` with copies of `args`; `object` is its owner, so
// `looper::remove_owner_tasks(object)` drops it. Hand it over with `looper::post(item.release())`.
template <class Owner, class Mfn, class... A>
std::unique_ptr<async_function_t<typename member_function_traits<Mfn>::signature>> make_work_item(
    Owner* object, Mfn member, A&&... args) {
  using item = async_function_t<typename member_function_traits<Mfn>::signature>;
  return std::make_unique<item>(object, bind_call(object, member), std::forward<A>(args)...);
}

// A work item that owns and runs `callable`. Without an owner, only removal by its own record
// (`func()`) or the looper's end drops it unrun.
inline std::unique_ptr<async_function_t<void()>> make_callable_item(std::function<void()> callable,
                                                                    const void* owner = nullptr) {
  return std::make_unique<async_function_t<void()>>(std::move(callable), owner);
}

}  // namespace qorv

#endif  // ZARNDEV_QORV_ASYNC_FUNCTION_H_
