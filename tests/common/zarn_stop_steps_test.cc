#include "common/zarn_stop_steps.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// What a step of a start may still use: it owns a block of its own, as an account owns its
// values, and says when it goes.
class StopStepsUser {
 public:
  explicit StopStepsUser(bool* gone)
      : gone_(gone), values_(std::make_unique<std::string>(64, 'v')) {}
  ~StopStepsUser() { *gone_ = true; }
  StopStepsUser(const StopStepsUser&) = delete;
  StopStepsUser& operator=(const StopStepsUser&) = delete;

 private:
  bool* gone_;
  std::unique_ptr<std::string> values_;
};

struct StopStepsCase {
  const char* name;
  std::vector<std::function<bool()>> steps;
  bool freed;
};

TEST(ZarnStopStepsTest, FreesWhatAStepUsesOnlyOnceEveryStepEnded) {
  const StopStepsCase cases[] = {
      {"every step ended", {[] { return true; }, [] { return true; }}, true},
      {"a step said false", {[] { return false; }, [] { return true; }}, false},
      {"a step threw", {[]() -> bool { throw std::bad_alloc(); }, [] { return true; }}, false},
      {"the last step said false", {[] { return true; }, [] { return false; }}, false},
  };
  for (const StopStepsCase& c : cases) {
    SCOPED_TRACE(c.name);
    bool gone = false;
    auto user = std::make_unique<StopStepsUser>(&gone);
    ZarnStopSteps steps("stop_steps_test");
    int ran = 0;
    for (const auto& step : c.steps) {
      steps.Run("a step", [&] {
        ++ran;
        return step();
      });
    }
    // A step that did not end stops none after it.
    EXPECT_EQ(ran, static_cast<int>(c.steps.size()));
    EXPECT_EQ(steps.Ended(), c.freed);
    steps.Free(user, "the user");
    EXPECT_EQ(user, nullptr);
    EXPECT_EQ(gone, c.freed);
  }
}

// A stop whose step did not end keeps what the step uses on purpose: that must not be reported
// as a leak, or every stop that met a shortage fails a run under the leak checker.
TEST(ZarnStopStepsTest, WhatAStopKeepsIsNoLeak) {
  bool gone = false;
  {
    auto user = std::make_unique<StopStepsUser>(&gone);
    ZarnStopSteps steps("stop_steps_test");
    steps.Run("the cancel", [] { return false; });
    steps.Free(user, "the user");
  }
  EXPECT_FALSE(gone);
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#endif
}

}  // namespace
