#ifndef ZARNDEV_QORV_SIGNAL_BASE_H_
#define ZARNDEV_QORV_SIGNAL_BASE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <forward_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "qorv/function_base.h"
#include "qorv/slot_tracker.h"
#include "qorv/trackable.h"

namespace qorv {

// The untyped part of a signal: the slot list, disconnection and the bookkeeping of an
// emission. Slots are never freed while an emission walks them: disconnection during one only
// marks them for the emission to free at its end, and a signal destroyed during an emission
// hands its slot list to that emission. Outside an emission disconnection frees at once, so that
// a long-lived signal that seldom emits does not keep every connection it ever had.
// Thread rule: connecting and disconnecting are safe on any thread, also while the signal emits
// on another; `mutex_` guards the list's links, the flags and the trackers, and is never held
// while a slot runs. A disconnection on another thread than the emission's returns once that
// emission has ended, so the owner may go. Emissions must not overlap on different threads (one
// that would is dropped), and destruction must not overlap any other use.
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
    if (emitting_) slots_.release()->dead = true;
  }

  // Removes every connection of `owner`; safe inside a slot, also for the slot being called.
  void disconnect(const void* owner) override {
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

  // Marks the signal as emitting for its lifetime and ends the emission on every exit, a
  // throwing slot included: a flag left set would drop every later emission. An emission that
  // finds the signal emitting already does not run. The walk starts from the first node as it
  // was when the emission began: a connection made since, on any thread, is not visited, and no
  // node it reaches is unlinked before the emission ends.
  class emission {
   public:
    using iterator = std::forward_list<slot_node>::const_iterator;

    explicit emission(signal_base* signal) : signal_(signal), list_(signal->slots_.get()) {
      std::lock_guard<std::mutex> lock(signal_->mutex_);
      if (signal_->emitting_) return;
      signal_->emitting_ = true;
      signal_->emitter_ = std::this_thread::get_id();
      ++signal_->emissions_;
      first_ = list_->nodes.cbegin();
      running_ = true;
    }
    ~emission() {
      if (!running_) return;
      if (list_->dead) {
        delete list_;  // handed over by the signal's destructor; the signal is gone
        return;
      }
      std::lock_guard<std::mutex> lock(signal_->mutex_);
      signal_->emitting_ = false;
      signal_->purge();
      // Under the lock: a disconnection that returns may let its caller destroy the signal.
      if (signal_->waiters_ != 0) signal_->ended_.notify_all();
    }
    emission(const emission&) = delete;
    emission& operator=(const emission&) = delete;

    // Empty for an emission that does not run.
    iterator begin() const { return first_; }
    iterator end() const { return iterator(); }

   private:
    signal_base* signal_;
    slot_list* list_;
    iterator first_;
    bool running_ = false;
  };

  // A new connection goes first; connecting twice gives two calls per emission.
  void connect_record(const function_base& fn, trackable* tracker) {
    std::lock_guard<std::mutex> lock(mutex_);
    slots_->nodes.emplace_front(fn, tracker);
    if (tracker != nullptr) tracker->add_tracker(this, fn.object);
  }

  // Removes every connection equal to `fn` in object, stub and both member words.
  void disconnect_record(const function_base& fn) {
    mark_removed([&fn](const function_base& other) { return other == fn; });
  }

 private:
  template <class Match>
  void mark_removed(Match match) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (slot_node& node : slots_->nodes) {
      if (node.removed || !match(node.fn)) continue;
      node.removed = true;
      purge_ = true;
      // The owner stays tracked while another of its connections to this signal lives, so
      // that its destruction still disconnects that one.
      trackable* tracker = std::exchange(node.tracker, nullptr);
      if (tracker != nullptr && !tracks(tracker)) tracker->remove_tracker(this);
    }
    if (!emitting_) {
      purge();
      return;
    }
    // The emission on another thread may be in a slot of what was disconnected, or about to
    // call one whose mark it read just before it was set; the caller may free the owner once
    // this returns. Also when nothing matched: a slot that disconnected itself may still run.
    if (emitter_ == std::this_thread::get_id()) return;
    const std::uint64_t running = emissions_;
    ++waiters_;
    ended_.wait(lock, [this, running] { return !emitting_ || emissions_ != running; });
    --waiters_;
  }

  // Frees the nodes marked removed; under `mutex_`, outside an emission.
  void purge() {
    if (!purge_) return;
    slots_->nodes.remove_if([](const slot_node& node) { return node.removed.load(); });
    purge_ = false;
  }

  bool tracks(const trackable* tracker) const {
    for (const slot_node& node : slots_->nodes) {
      if (node.tracker == tracker) return true;
    }
    return false;
  }

  std::unique_ptr<slot_list> slots_;
  std::mutex mutex_;
  bool emitting_ = false;
  bool purge_ = false;             // some node was marked removed since the last purge
  std::thread::id emitter_;        // the thread of the running emission
  std::uint64_t emissions_ = 0;    // emissions begun: a waiter waits for one end only
  unsigned int waiters_ = 0;       // disconnections waiting for the running emission
  std::condition_variable ended_;  // an emission ended
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SIGNAL_BASE_H_
