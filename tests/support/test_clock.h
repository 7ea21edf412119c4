#ifndef TESTS_SUPPORT_TEST_CLOCK_H_
#define TESTS_SUPPORT_TEST_CLOCK_H_

#include <memory>

#include "qorv/looper_clock.h"

namespace zarn_test {

// Installs a manual looper clock for the lifetime of the object, so that delayed items run only
// when the test advances time.
class ScopedManualClock {
 public:
  ScopedManualClock() : clock_(std::make_shared<qorv::manual_clock>()) {
    qorv::set_looper_clock(clock_);
  }
  ~ScopedManualClock() { qorv::set_looper_clock(nullptr); }
  ScopedManualClock(const ScopedManualClock&) = delete;
  ScopedManualClock& operator=(const ScopedManualClock&) = delete;

  void advance(std::uint64_t ms) { clock_->advance(ms); }
  std::uint64_t now() const { return clock_->now_ms(); }

 private:
  std::shared_ptr<qorv::manual_clock> clock_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_TEST_CLOCK_H_
