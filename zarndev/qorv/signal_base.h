#ifndef ZARNDEV_QORV_SIGNAL_BASE_H_
#define ZARNDEV_QORV_SIGNAL_BASE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <thread>
#include <utility>

#include "qorv/function_base.h"
#include "zarndev/qorv/slot_tracker.h"
#include "zarndev/qorv/trackable.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace qorv {

// The untyped part of a signal: the slot list, disconnection and the bookkeeping of an
// emission. Slots are never freed while an emission walks them: disconnection during one only
// marks them for the emission to free at its end, and a signal destroyed during an emission
// hands its slot list to that emission. Outside an emission disconnection frees at once, so that
// a long-lived signal that seldom emits does not keep every connection it ever had.
// Thread rule: connecting and disconnecting are safe on any thread, also while the signal emits
// on another; `mutex_` is never held while a slot runs. Emissions may overlap on different threads
// (a network library may report on several); one started on a thread that is emitting already, from
// inside a slot, is dropped. A disconnection returns once the emissions of other threads that had
// begun have ended, so the owner may go; made from inside a slot of the signal, it does not wait,
// since the other emission's slot may be waiting for this one. Destruction must not overlap any
// other thread's use.
class signal_base : public slot_tracker {
 public:
  signal_base() : slots_(std::make_unique<slot_list>()) {}
  signal_base(const signal_base&) = delete;
  signal_base& operator=(const signal_base&) = delete;

  ~signal_base() override {
    for (slot_node& node : slots_->nodes) {
      if (node.tracker != nullptr) node.tracker->remove_tracker(this);
    }
    // The running emission finishes its walk and frees the list.
    if (running_ != nullptr) slots_.release()->dead = true;
  }

  // Removes every connection of `owner`; safe inside a slot, also for the slot being called.
  void disconnect(const void* owner) override ZARN_EXCLUDES(mutex_) {
    mark_removed([owner](const function_base& fn) { return fn.object == owner; });
  }

 protected:
  struct slot_node {
    slot_node(const function_base& call, trackable* owner) : fn(call), tracker(owner) {}
    const function_base fn;
    trackable* tracker;  // the owner when it is trackable, else null
    // Read by the emission without `mutex_`, which a disconnection on another thread holds.
    std::atomic<bool> removed{false};
  };
  // Allocated apart from the signal so that it can outlive it during an emission.
  struct slot_list {
    std::forward_list<slot_node> nodes;
    bool dead = false;  // the signal was destroyed during an emission
  };

  // Records the emission for its lifetime and ends it on every exit, a throwing slot included:
  // a record left behind would drop every later emission of its thread. An emission on a thread
  // that is emitting already does not run. The walk starts from the first node as it was when
  // the emission began: a connection made since, on any thread, is not visited, and no node it
  // reaches is unlinked before every emission has ended.
  class emission {
   public:
    using iterator = std::forward_list<slot_node>::const_iterator;

    explicit emission(signal_base* signal) : signal_(signal), list_(signal->slots_.get()) {
      ZarnLock lock(signal_->mutex_);
      if (signal_->emitting_here()) return;
      serial_ = ++signal_->emissions_;
      next_ = signal_->running_;
      signal_->running_ = this;
      first_ = list_->nodes.cbegin();
    }
    ~emission() {
      if (serial_ == 0) return;
      if (list_->dead) {
        delete list_;  // handed over by the signal's destructor; the signal is gone
        return;
      }
      ZarnLock lock(signal_->mutex_);
      emission** link = &signal_->running_;
      while (*link != this) link = &(*link)->next_;
      *link = next_;
      if (signal_->running_ == nullptr) signal_->purge();
      // Under the lock: a disconnection that returns may let its caller destroy the signal.
      if (signal_->waiters_ != 0) signal_->ended_.notify_all();
    }
    emission(const emission&) = delete;
    emission& operator=(const emission&) = delete;

    // Empty for an emission that does not run.
    iterator begin() const { return first_; }
    iterator end() const { return iterator(); }

   private:
    friend class signal_base;

    signal_base* signal_;
    slot_list* list_;
    iterator first_;
    std::uint64_t serial_ = 0;  // 0: the emission does not run
    const std::thread::id thread_ = std::this_thread::get_id();
    emission* next_ = nullptr;  // the next running emission, under the signal's `mutex_`
  };

  // A new connection goes first; connecting twice gives two calls per emission.
  void connect_record(const function_base& fn, trackable* tracker) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    slots_->nodes.emplace_front(fn, tracker);
    if (tracker != nullptr) tracker->add_tracker(this, fn.object);
  }

  // Removes every connection equal to `fn` in object, stub and both member words.
  void disconnect_record(const function_base& fn) ZARN_EXCLUDES(mutex_) {
    mark_removed([&fn](const function_base& other) { return other == fn; });
  }

 private:
  template <class Match>
  void mark_removed(Match match) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    for (slot_node& node : slots_->nodes) {
      if (node.removed || !match(node.fn)) continue;
      node.removed = true;
      purge_ = true;
      // The owner stays tracked while another of its connections to this signal lives, so
      // that its destruction still disconnects that one.
      trackable* tracker = std::exchange(node.tracker, nullptr);
      if (tracker != nullptr && !tracks(tracker)) tracker->remove_tracker(this);
    }
    if (running_ == nullptr) {
      purge();
      return;
    }
    // An emission on another thread may be in a slot of what was disconnected, or about to call
    // one whose mark it read just before it was set; the caller may free the owner once this
    // returns. Also when nothing matched: a slot that disconnected itself may still run.
    if (emitting_here()) return;
    const std::uint64_t begun = emissions_;
    ++waiters_;
    ended_.wait(lock.Native(), [this, begun] {
      mutex_.AssertHeld();
      for (const emission* other = running_; other != nullptr; other = other->next_) {
        if (other->serial_ <= begun) return false;
      }
      return true;
    });
    --waiters_;
  }

  bool emitting_here() const ZARN_REQUIRES(mutex_) {
    for (const emission* other = running_; other != nullptr; other = other->next_) {
      if (other->thread_ == std::this_thread::get_id()) return true;
    }
    return false;
  }

  // Frees the nodes marked removed; outside every emission.
  void purge() ZARN_REQUIRES(mutex_) {
    if (!purge_) return;
    slots_->nodes.remove_if([](const slot_node& node) { return node.removed.load(); });
    purge_ = false;
  }

  bool tracks(const trackable* tracker) const ZARN_REQUIRES(mutex_) {
    for (const slot_node& node : slots_->nodes) {
      if (node.tracker == tracker) return true;
    }
    return false;
  }

  // An emission walks the list without `mutex_` (through its own pointer to it), reading only
  // nodes that nothing unlinks before every emission has ended.
  std::unique_ptr<slot_list> slots_ ZARN_PT_GUARDED_BY(mutex_);
  ZarnMutex mutex_;
  bool purge_ ZARN_GUARDED_BY(mutex_) = false;  // some node was marked removed since the last purge
  // The emissions running now, linked through themselves (they live on their threads' stacks),
  // one per emitting thread at most; a waiter waits for those begun before it only, so that a
  // steady stream of emissions cannot hold it.
  emission* running_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::uint64_t emissions_ ZARN_GUARDED_BY(mutex_) = 0;  // emissions begun
  // Disconnections waiting for emissions of other threads.
  unsigned int waiters_ ZARN_GUARDED_BY(mutex_) = 0;
  std::condition_variable ended_;  // an emission ended
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SIGNAL_BASE_H_
