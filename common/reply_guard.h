#ifndef COMMON_REPLY_GUARD_H_
#define COMMON_REPLY_GUARD_H_

#include <memory>
#include <utility>

#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace zarn_common {

// Orders a request unit's reply handler against a cancellation of the unit's promise: a handler
// that has begun finishes before the cancel returns, and one that would begin after it does
// nothing. The reply handler runs under the request layer's promise lock and the cancel under
// the unit's, so the unit's promise is settled outside `Answer`, and the request layer's promise
// is cancelled only when `cancel` says so: otherwise each side would wait for the other's lock.
// Shared by the handler (the default executor) and the cancel hook (any thread).
class ReplyGuard {
 public:
  // Runs `handle` unless the unit was cancelled; false when it was.
  template <typename Handle>
  bool Answer(Handle&& handle) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    if (cancelled_) return false;
    answered_ = true;
    std::forward<Handle>(handle)();
    return true;
  }

  // Marks the unit cancelled; false when a reply was already handled, so that no network task
  // is left to cancel.
  bool Cancel() ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    if (answered_) return false;
    cancelled_ = true;
    return true;
  }

 private:
  ZarnMutex mutex_;
  bool answered_ ZARN_GUARDED_BY(mutex_) = false;
  bool cancelled_ ZARN_GUARDED_BY(mutex_) = false;
};

// Gives a request unit's promise (`d`) its cancel hook: unless the reply was handled already,
// the request layer's promise `inner` is cancelled, which drops the network task. The hook holds
// `inner` weakly, so that it never keeps that promise alive.
inline void cancel_inner_on_cancel(qorv::deferred& d, std::shared_ptr<ReplyGuard> guard,
                                   const qorv::promise& inner) {
  std::weak_ptr<qorv::promise_base> weak_inner = inner.state();
  d.on_cancel([guard = std::move(guard), weak_inner] {
    if (!guard->Cancel()) return;
    if (std::shared_ptr<qorv::promise_base> alive = weak_inner.lock())
      qorv::promise_base::do_cancel(alive);
  });
}

}  // namespace zarn_common

#endif  // COMMON_REPLY_GUARD_H_
