// A looper whose thread meets a window in which every allocation fails: what it runs then, and
// what comes due then, neither ends the process nor is lost, and the looper goes on once memory
// is back. Its catch handler's line could not be made and threw again, and a due item without
// room in the queue threw out of the loop: both ended the process.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "qorv/async_invokable.h"
#include "qorv/looper.h"
#include "tests/support/sys_fault.h"
#include "tests/support/test_clock.h"
#include "vexo/logger.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

constexpr int kItems = 300;

// Runs `work`, which allocates nothing unless it throws.
class Item final : public qorv::async_invokable {
 public:
  explicit Item(std::function<void()>* work) : work_(work) {}
  void invoke() override { (*work_)(); }
  const qorv::function_base* func() const override { return nullptr; }

 private:
  std::function<void()>* work_;
};

// Items that note the order they ran in, without allocating.
struct RunOrder {
  std::array<int, kItems> order{};
  std::atomic<int> ran{0};
  std::array<std::function<void()>, kItems> works;

  RunOrder() {
    for (int i = 0; i < kItems; ++i) works[i] = [this, i] { order[ran++] = i; };
  }
};

class Silent : public vexo::ILogAppender {
 public:
  void doWrite(vexo::LogEntry&) override {}
};

TEST(LooperAllocFaultTest, WhatRunsOrComesDueInAWindowNeitherEndsTheProcessNorIsLost) {
  const zarn_test::FixtureCalls own;
  // Someone listens, so that the loop's catch handler has a line to make.
  vexo::Logger::instance().addAppender(new Silent);
  vexo::Logger::instance().setLevel(0);
  std::function<void()> throws = [] { throw std::runtime_error(std::string(100, 'e')); };
  struct Case {
    const char* name;
    // Posts to the looper before the window; `go` then makes it due.
    std::function<void(qorv::looper&, RunOrder&)> post;
    std::function<void(zarn_test::ScopedManualClock&)> go;
  };
  const Case cases[] = {
      {"items that throw",
       [&throws](qorv::looper& looper, RunOrder& run) {
         for (int i = 0; i < kItems; ++i) {
           looper.post(new Item(&throws));
           looper.post(new Item(&run.works[i]));
         }
       },
       nullptr},
      {"delayed items that come due",
       [](qorv::looper& looper, RunOrder& run) {
         for (int i = 0; i < kItems; ++i) looper.post_delayed(new Item(&run.works[i]), 10);
       },
       [](zarn_test::ScopedManualClock& clock) { clock.advance(10); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::ScopedManualClock clock;
    qorv::looper looper;
    RunOrder run;
    SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
    c.post(looper, run);
    if (c.go) c.go(clock);
    looper.wait_idle();
    SysFault::Disarm();
    ASSERT_EQ(run.ran.load(), kItems);
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(run.order[i], i);
    // And it goes on.
    std::atomic<bool> after{false};
    std::function<void()> mark = [&after] { after = true; };
    looper.post(new Item(&mark));
    looper.wait_idle();
    EXPECT_TRUE(after.load());
  }
  vexo::Logger::reset();
}

}  // namespace
