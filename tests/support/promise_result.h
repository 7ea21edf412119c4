#ifndef TESTS_SUPPORT_PROMISE_RESULT_H_
#define TESTS_SUPPORT_PROMISE_RESULT_H_

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "tests/support/wait_ceiling.h"
#include "zarndev/qorv/promise"

namespace zarn_test {

// Catches what a promise resolves with: `Watch` installs a continuation taking Args..., and
// `Wait` returns the values once it has run (nullopt on time-out). `ran()` tells whether the
// continuation ran at all, for asserting that a cancelled promise reports nothing.
template <typename... Args>
class PromiseResult {
 public:
  PromiseResult() : shared_(std::make_shared<Shared>()) {}

  // Installs the continuation; returns the next promise of the chain.
  qorv::promise Watch(qorv::promise p) {
    std::shared_ptr<Shared> shared = shared_;
    return p.then([shared](Args... args) {
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->values.emplace(std::move(args)...);
      ++shared->runs;
      shared->cond.notify_all();
    });
  }

  std::optional<std::tuple<Args...>> Wait(std::chrono::milliseconds timeout = kWaitCeiling) {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->cond.wait_for(lock, timeout, [&] { return shared_->values.has_value(); });
    return shared_->values;
  }

  int runs() const {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->runs;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable cond;
    std::optional<std::tuple<Args...>> values;
    int runs = 0;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_PROMISE_RESULT_H_
