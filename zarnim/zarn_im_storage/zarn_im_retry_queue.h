#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"

// A queue of changes that each need one server request: one item is worked on at a time, the
// head stays until its completion ends it, a failing head is tried again on the policy's
// schedule and given up after the last try, and the next head follows after the policy's gap.
// The queue only posts work items; the caller does the work and, from the outcome of
// `complete`, decides what to report.
// Thread rule: any thread. `Policy::post` runs after `mutex_` was released, with a copy of the
// head: while the queue is busy nothing else posts, and the head stays until the completion of
// the item posted.
template <typename Item>
class ZarnImRetryQueue {
 public:
  struct Policy {
    // Wait before the work item of a head that an idle queue got.
    std::uint32_t first_delay_ms = 0;
    // Wait before the work item of the next head once one was ended.
    std::uint32_t next_delay_ms = 0;
    // Wait before each retry of a failing head; after the last one the head is given up.
    std::vector<std::uint32_t> retry_delays_ms;
    // A failure code that no retry can change: it ends the head at once.
    std::function<bool(int err)> is_final;
    // Posts the work item of `head` after `delay_ms`.
    std::function<void(std::uint32_t delay_ms, const Item& head)> post;
  };

  explicit ZarnImRetryQueue(Policy policy) : policy_(std::move(policy)) {}
  ZarnImRetryQueue(const ZarnImRetryQueue&) = delete;
  ZarnImRetryQueue& operator=(const ZarnImRetryQueue&) = delete;

  // Appends; an idle queue becomes busy and posts the work item of its new head.
  void push(Item item) ZARN_EXCLUDES(mutex_) {
    Item head;
    {
      ZarnLock lock(mutex_);
      items_.push_back(std::move(item));
      if (busy_) return;
      busy_ = true;
      head = items_.front();
    }
    policy_.post(policy_.first_delay_ms, head);
  }

  std::size_t size() ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    return items_.size();
  }

  // How many tries a head gets before it is given up.
  std::size_t tries() const { return policy_.retry_delays_ms.size() + 1; }

  // Ends the head's try with `err` (0: done) and posts what comes next. True when that ended
  // the head: it succeeded, failed for good or failed its last try; it is dropped and moved
  // into `ended`, and a queue left empty becomes idle. False when the head stays for its next
  // try (or there was none).
  bool complete(int err, Item* ended) ZARN_EXCLUDES(mutex_) {
    Item head;
    std::uint32_t delay_ms = 0;
    bool head_ended = false;
    {
      ZarnLock lock(mutex_);
      if (items_.empty()) return false;
      const bool retryable = err != 0 && !(policy_.is_final && policy_.is_final(err));
      if (retryable && failures_ < policy_.retry_delays_ms.size()) {
        delay_ms = policy_.retry_delays_ms[failures_++];
      } else {
        head_ended = true;
        failures_ = 0;
        *ended = std::move(items_.front());
        items_.pop_front();
        busy_ = !items_.empty();
        if (!busy_) return true;
        delay_ms = policy_.next_delay_ms;
      }
      head = items_.front();
    }
    policy_.post(delay_ms, head);
    return head_ended;
  }

 private:
  const Policy policy_;
  ZarnMutex mutex_;
  std::deque<Item> items_ ZARN_GUARDED_BY(mutex_);
  // A work item of the head is posted or running, a request in flight or a retry waiting.
  bool busy_ ZARN_GUARDED_BY(mutex_) = false;
  // Failed tries of the head so far.
  std::size_t failures_ ZARN_GUARDED_BY(mutex_) = 0;
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_
