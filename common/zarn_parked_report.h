#ifndef COMMON_ZARN_PARKED_REPORT_H_
#define COMMON_ZARN_PARKED_REPORT_H_

#include <atomic>
#include <functional>
#include <new>
#include <tuple>

#include "zarndev/qorv/zarn_redelivery.h"

// A report an object owes even when memory is short as it is posted: the report of a call that
// could not be accepted. The object makes it with itself, while memory is there, with what the
// report's post needs bound in advance; `Post` posts it at once, or parks it on the redelivery
// thread, which posts it once memory returns. Each `Post` is posted exactly once, unless the
// owner stops first: `Stop` drops the posts not yet made, as any report of a stopped object, and
// waits for one being made. The owner stops it once its gate has closed, when no call that posts
// runs any more: a post after the stop would be made into the owner's next start.
template <typename Owner, typename... Args>
class ZarnParkedReport final : public ZarnRedelivery::Node {
 public:
  // Posts the report's work; throws std::bad_alloc, having posted nothing, while memory is short.
  using PostWork = void (Owner::*)(Args...);

  ZarnParkedReport(Owner* owner, PostWork post, Args... args)
      : owner_(owner), post_(post), args_(args...) {}
  ~ZarnParkedReport() { Stop(); }

  // Needs no memory. Reports parked before this one go first.
  void Post() noexcept {
    if (pending_.load() == 0 && TryPost()) return;
    pending_.fetch_add(1);
    ZarnRedelivery::Park(this);
  }

  // Not from inside the report's post.
  void Stop() noexcept {
    ZarnRedelivery::Unpark(this);
    pending_.store(0);
  }

  bool Redeliver() override {
    while (pending_.load() > 0) {
      if (!TryPost()) return false;
      pending_.fetch_sub(1);
    }
    return true;
  }

 private:
  bool TryPost() noexcept {
    try {
      std::apply([this](const Args&... args) { std::invoke(post_, owner_, args...); }, args_);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  Owner* const owner_;
  const PostWork post_;
  const std::tuple<Args...> args_;
  // Posts owed and not yet made.
  std::atomic<int> pending_{0};
};

#endif  // COMMON_ZARN_PARKED_REPORT_H_
