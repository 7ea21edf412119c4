#ifndef TESTS_SUPPORT_ONE_WAY_GATE_H_
#define TESTS_SUPPORT_ONE_WAY_GATE_H_

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "tests/support/wait_ceiling.h"

namespace zarn_test {

// A one-way gate that a report can wait at; opening it lets every waiter through. The wait is
// bounded and says whether the gate was opened in time. Any thread; `mutex_` guards `open_`.
class OneWayGate {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cond_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = kWaitCeiling) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_ONE_WAY_GATE_H_
