#ifndef TESTS_SUPPORT_HANG_WATCHDOG_H_
#define TESTS_SUPPORT_HANG_WATCHDOG_H_

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace zarn_test {

// Ends the test process with a message when the scope it guards has not ended in time: threads
// that wait for each other for ever can be neither joined nor failed, and would hold up the whole
// test run. Its own thread is joined when the scope ends in time. Any thread.
class HangWatchdog {
 public:
  HangWatchdog(std::string what, std::chrono::seconds limit)
      : what_(std::move(what)), thread_([this, limit] { Watch(limit); }) {}
  ~HangWatchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    cond_.notify_all();
    thread_.join();
  }
  HangWatchdog(const HangWatchdog&) = delete;
  HangWatchdog& operator=(const HangWatchdog&) = delete;

 private:
  void Watch(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (cond_.wait_for(lock, limit, [this] { return ended_; })) return;
    std::fprintf(stderr, "HANG: %s has not ended within %lld s\n", what_.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
  }

  const std::string what_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_HANG_WATCHDOG_H_
