#ifndef TESTS_SUPPORT_ALLOC_WINDOW_H_
#define TESTS_SUPPORT_ALLOC_WINDOW_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/sys_fault.h"

namespace zarn_test {

// A shortage that lasts and then eases: from `Open` on, every allocation the library makes on
// its threads fails, for `length`; then they succeed again. The test's thread keeps its own
// calls apart (`FixtureCalls`) and wraps its calls into the library in `LibraryCalls` where
// they should meet the window too. A thread of the helper's own closes the window; `Close`
// waits for that, as does the destructor.
class AllocWindow {
 public:
  AllocWindow() = default;
  ~AllocWindow() { Close(); }
  AllocWindow(const AllocWindow&) = delete;
  AllocWindow& operator=(const AllocWindow&) = delete;

  // Opens the window for `length`; the closing thread is started before it opens.
  void Open(std::chrono::milliseconds length) {
    const FixtureCalls own;
    open_ = true;
    closer_ = std::thread([this, length] {
      const FixtureCalls closer_own;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        started_ = true;
      }
      started_cond_.notify_all();
      // The window's length is what the test asks for, not a wait for a condition.
      std::this_thread::sleep_for(length);
      SysFault::Disarm();
    });
    {
      std::unique_lock<std::mutex> lock(mutex_);
      started_cond_.wait(lock, [this] { return started_; });
    }
    SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
  }

  // Waits for the window's end.
  void Close() {
    if (!open_) return;
    closer_.join();
    open_ = false;
    started_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable started_cond_;
  bool started_ = false;
  bool open_ = false;
  std::thread closer_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_ALLOC_WINDOW_H_
