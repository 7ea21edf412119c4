#ifndef COMMON_REPLY_GUARD_H_
#define COMMON_REPLY_GUARD_H_

#include <memory>
#include <utility>

#include "qorv/promise"
#include "qorv/zarn_lock.h"
#include "qorv/zarn_mutex.h"
#include "qorv/zarn_thread_annotations.h"

namespace qorv {

// Orders a request unit's reply handler against a cancellation of the unit's promise: a handler
// that has begun finishes before the cancel returns, and one that would begin after it does
// nothing. The reply handler runs under the request layer's promise lock and the cancel under
// the unit's, so the unit's promise is settled outside `answer`, and the request layer's promise
// is cancelled only when `cancel` says so: otherwise each side would wait for the other's lock.
// Shared by the handler (the default executor) and the cancel hook (any thread).
class reply_guard {
 public:
  // Runs `handle` unless the unit was cancelled; false when it was.
  template <typename Handle>
  bool answer(Handle&& handle) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    if (cancelled_) return false;
    answered_ = true;
    std::forward<Handle>(handle)();
    return true;
  }

  // Marks the unit cancelled; false when a reply was already handled, so that no network task
  // is left to cancel.
  bool cancel() ZARN_EXCLUDES(mutex_) {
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
inline void cancel_inner_on_cancel(deferred& d, std::shared_ptr<reply_guard> guard,
                                   const promise& inner) {
  std::weak_ptr<promise_base> weak_inner = inner.state();
  d.on_cancel([guard = std::move(guard), weak_inner] {
    if (!guard->cancel()) return;
    if (std::shared_ptr<promise_base> alive = weak_inner.lock()) promise_base::do_cancel(alive);
  });
}

}  // namespace qorv

#endif  // COMMON_REPLY_GUARD_H_
