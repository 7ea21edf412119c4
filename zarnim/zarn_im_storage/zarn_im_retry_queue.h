#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <new>
#include <utility>
#include <vector>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_redelivery.h"

// A queue of changes that each need one server request: one item is worked on at a time, the
// head stays until its completion ends it, a failing head is tried again on the policy's
// schedule and given up after the last try, and the next head follows after the policy's gap.
// The queue only posts work items; the caller does the work and, from the outcome of
// `complete`, decides what to report.
// Thread rule: any thread. `Policy::post` runs after `mutex_` was released, with a copy of the
// head: while the queue is busy nothing else posts, and the head stays until the completion of
// the item posted. A busy queue always has its head's work item posted or on its way: one that
// cannot be made or posted for lack of memory is posted from the runtime's redelivery thread
// once memory returns, so the queue never stays busy with nothing to end its step.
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

  // Appends; an idle queue becomes busy and posts the work item of its new head. Throws only
  // when the item cannot be appended, which changes nothing.
  void push(Item item) ZARN_EXCLUDES(mutex_) {
    {
      ZarnLock lock(mutex_);
      items_.push_back(std::move(item));
      if (busy_) return;
      busy_ = true;
    }
    PostHead(policy_.first_delay_ms);
  }

  ~ZarnImRetryQueue() { ZarnRedelivery::Unpark(&redelivery_); }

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
    }
    PostHead(delay_ms);
    return head_ended;
  }

 private:
  // Posts the head's work item from the redelivery thread.
  class Redelivery final : public ZarnRedelivery::Node {
   public:
    explicit Redelivery(ZarnImRetryQueue* queue) : queue_(queue) {}
    bool Redeliver() override {
      Item head;
      std::uint32_t delay_ms = 0;
      {
        ZarnLock lock(queue_->mutex_);
        if (queue_->items_.empty()) return true;
        head = queue_->items_.front();
        delay_ms = queue_->redelivery_delay_ms_;
      }
      queue_->policy_.post(delay_ms, head);
      return true;
    }

   private:
    ZarnImRetryQueue* const queue_;
  };

  // Posts the work item of the head, the queue being busy: now, or once memory returns.
  void PostHead(std::uint32_t delay_ms) noexcept ZARN_EXCLUDES(mutex_) {
    try {
      Item head;
      {
        ZarnLock lock(mutex_);
        head = items_.front();
      }
      policy_.post(delay_ms, head);
      return;
    } catch (const std::bad_alloc&) {
    }
    {
      ZarnLock lock(mutex_);
      redelivery_delay_ms_ = delay_ms;
    }
    ZarnRedelivery::Park(&redelivery_);
  }

  const Policy policy_;
  ZarnMutex mutex_;
  std::deque<Item> items_ ZARN_GUARDED_BY(mutex_);
  // A work item of the head is posted or running, a request in flight or a retry waiting.
  bool busy_ ZARN_GUARDED_BY(mutex_) = false;
  // Failed tries of the head so far.
  std::size_t failures_ ZARN_GUARDED_BY(mutex_) = 0;
  // The wait of a head's work item that is posted once memory returns.
  std::uint32_t redelivery_delay_ms_ ZARN_GUARDED_BY(mutex_) = 0;
  Redelivery redelivery_{this};
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_RETRY_QUEUE_H_
