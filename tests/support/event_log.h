#ifndef TESTS_SUPPORT_EVENT_LOG_H_
#define TESTS_SUPPORT_EVENT_LOG_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/support/wait_ceiling.h"

namespace zarn_test {

// Accepts the text events that begin with `prefix`.
inline auto StartsWith(std::string prefix) {
  return [prefix = std::move(prefix)](const std::string& event) {
    return event.rfind(prefix, 0) == 0;
  };
}

// What a test heard (reports, signals, requests), one `Event` each, in arrival order. Any
// thread may add; waits are bounded and end as soon as an added event satisfies them.
template <typename Event = std::string>
class EventLog {
 public:
  static constexpr std::chrono::milliseconds kWait = kWaitCeiling;

  // Returns how many events there are now, this one included.
  std::size_t Add(Event event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
    added_.notify_all();
    return events_.size();
  }
  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // How many of the events `match` accepts.
  template <typename Match,
            typename = std::enable_if_t<std::is_invocable_r_v<bool, Match&, const Event&>>>
  std::size_t Count(Match match) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(match);
  }
  // Waits until `count` events that `match` accepts have arrived; false on time-out.
  template <typename Match,
            typename = std::enable_if_t<std::is_invocable_r_v<bool, Match&, const Event&>>>
  bool WaitFor(Match match, std::size_t count = 1,
               std::chrono::milliseconds timeout = kWait) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return added_.wait_for(lock, timeout, [&] { return CountLocked(match) >= count; });
  }
  // The same for text events, matching those that begin with `prefix`.
  std::size_t Count(const std::string& prefix) const { return Count(StartsWith(prefix)); }
  bool WaitFor(const std::string& prefix, std::size_t count = 1,
               std::chrono::milliseconds timeout = kWait) const {
    return WaitFor(StartsWith(prefix), count, timeout);
  }
  // Waits until `count` events of any kind have arrived; false on time-out.
  bool WaitForSize(std::size_t count, std::chrono::milliseconds timeout = kWait) const {
    return WaitFor([](const Event&) { return true; }, count, timeout);
  }

 private:
  template <typename Match>
  std::size_t CountLocked(Match& match) const {
    return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<Event> events_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_EVENT_LOG_H_
