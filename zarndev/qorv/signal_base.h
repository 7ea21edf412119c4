#ifndef ZARNDEV_QORV_SIGNAL_BASE_H_
#define ZARNDEV_QORV_SIGNAL_BASE_H_

#include <forward_list>
#include <memory>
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
// No lock: one thread at a time connects, emits, disconnects and destroys a signal.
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
    function_base fn;
    trackable* tracker;  // the owner when it is trackable, else null
    bool removed;
  };
  // Allocated apart from the signal so that it can outlive it during an emission.
  struct slot_list {
    std::forward_list<slot_node> nodes;
    bool dead = false;  // the signal was destroyed during an emission
  };

  // Marks the signal as emitting for its lifetime and ends the emission on every exit, a
  // throwing slot included: a flag left set would drop every later emission.
  class emission {
   public:
    explicit emission(signal_base* signal) : signal_(signal), list_(signal->slots_.get()) {
      signal_->emitting_ = true;
    }
    ~emission() {
      if (list_->dead) {
        delete list_;  // handed over by the signal's destructor; the signal is gone
        return;
      }
      signal_->emitting_ = false;
      if (signal_->purge_) {
        list_->nodes.remove_if([](const slot_node& node) { return node.removed; });
        signal_->purge_ = false;
      }
    }
    emission(const emission&) = delete;
    emission& operator=(const emission&) = delete;

    slot_list& list() const { return *list_; }

   private:
    signal_base* signal_;
    slot_list* list_;
  };

  // A new connection goes first; connecting twice gives two calls per emission.
  void connect_record(const function_base& fn, trackable* tracker) {
    slots_->nodes.push_front(slot_node{fn, tracker, false});
    if (tracker != nullptr) tracker->add_tracker(this, fn.object);
  }

  // Removes every connection equal to `fn` in object, stub and both member words.
  void disconnect_record(const function_base& fn) {
    mark_removed([&fn](const function_base& other) { return other == fn; });
  }

  bool emitting() const { return emitting_; }

 private:
  template <class Match>
  void mark_removed(Match match) {
    for (slot_node& node : slots_->nodes) {
      if (node.removed || !match(node.fn)) continue;
      node.removed = true;
      purge_ = true;
      // The owner stays tracked while another of its connections to this signal lives, so
      // that its destruction still disconnects that one.
      trackable* tracker = std::exchange(node.tracker, nullptr);
      if (tracker != nullptr && !tracks(tracker)) tracker->remove_tracker(this);
    }
    if (purge_ && !emitting_) {
      slots_->nodes.remove_if([](const slot_node& node) { return node.removed; });
      purge_ = false;
    }
  }

  bool tracks(const trackable* tracker) const {
    for (const slot_node& node : slots_->nodes) {
      if (node.tracker == tracker) return true;
    }
    return false;
  }

  std::unique_ptr<slot_list> slots_;
  bool emitting_ = false;
  bool purge_ = false;  // some node was marked removed since the last purge
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_SIGNAL_BASE_H_
