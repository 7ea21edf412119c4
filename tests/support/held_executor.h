#ifndef TESTS_SUPPORT_HELD_EXECUTOR_H_
#define TESTS_SUPPORT_HELD_EXECUTOR_H_

#include <future>

#include "qorv/executor.h"

namespace zarn_test {

// Holds the queue of an executor from construction until `Release` (or destruction): a task
// posted first waits, so that what is posted meanwhile waits behind it. For tests that need a
// continuation queued but not yet run.
class HeldExecutor {
 public:
  explicit HeldExecutor(qorv::executor* executor) {
    std::shared_future<void> released = release_.get_future().share();
    executor->post([released] { released.wait(); });
  }
  ~HeldExecutor() { Release(); }
  HeldExecutor(const HeldExecutor&) = delete;
  HeldExecutor& operator=(const HeldExecutor&) = delete;

  void Release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_HELD_EXECUTOR_H_
