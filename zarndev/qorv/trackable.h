#ifndef ZARNDEV_QORV_TRACKABLE_H_
#define ZARNDEV_QORV_TRACKABLE_H_

#include <algorithm>
#include <forward_list>
#include <utility>

#include "zarndev/qorv/slot_tracker.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace qorv {

// A base for slot owners whose destruction disconnects them from every signal that still holds
// one of their connections. Signals on different threads may connect and disconnect it;
// `mutex_` is never held while a signal is called. This destructor runs
// after the owner's own members are gone: an owner whose slots may run on another thread
// disconnects itself before its destruction begins.
class trackable {
 public:
  trackable(const trackable&) = delete;
  trackable& operator=(const trackable&) = delete;

 protected:
  trackable() = default;
  // The list is detached first, so that the signals' disconnection finds nothing to unlink.
  ~trackable() {
    std::forward_list<entry> entries;
    {
      ZarnLock lock(mutex_);
      entries.swap(trackers_);
    }
    for (const entry& e : entries) e.first->disconnect(e.second);
  }

 private:
  friend class signal_base;

  // A signal holding a connection of this object, and the owner value stored in its slots.
  // One object may be stored under several values (members of different base classes).
  using entry = std::pair<slot_tracker*, const void*>;

  void add_tracker(slot_tracker* signal, const void* key) ZARN_EXCLUDES(mutex_) {
    const entry e(signal, key);
    ZarnLock lock(mutex_);
    if (std::find(trackers_.begin(), trackers_.end(), e) == trackers_.end()) {
      trackers_.push_front(e);
    }
  }
  void remove_tracker(const slot_tracker* signal) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    trackers_.remove_if([signal](const entry& e) { return e.first == signal; });
  }

  ZarnMutex mutex_;
  std::forward_list<entry> trackers_ ZARN_GUARDED_BY(mutex_);
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_TRACKABLE_H_
