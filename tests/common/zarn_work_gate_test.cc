#include "common/zarn_work_gate.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/wait_ceiling.h"

namespace {

// Waits until the gate refuses a new pass, which it does once a Close has begun; false on
// time-out.
bool Closing(ZarnWorkGate& gate) {
  const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
  while (ZarnWorkGate::Pass(gate) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  return !ZarnWorkGate::Pass(gate);
}

TEST(ZarnWorkGateTest, CloseWaitsForARunOnAnotherThreadAndRefusesLaterOnes) {
  ZarnWorkGate gate;
  std::promise<void> inside;
  std::promise<void> leave;
  std::atomic<bool> left{false};
  std::thread run([&] {
    ZarnWorkGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside.set_value();
    leave.get_future().wait();
    left = true;
  });
  inside.get_future().wait();
  std::future<void> closed = std::async(std::launch::async, [&] { gate.Close(); });
  // Once a new pass is refused, Close has begun; it must still be waiting for the run.
  EXPECT_TRUE(Closing(gate));
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  leave.set_value();
  closed.get();
  EXPECT_TRUE(left);
  run.join();
  ZarnWorkGate::Pass late(gate);
  EXPECT_FALSE(late);
}

// Refuse returns while a run on another thread holds its pass, which stays good, and refuses the
// passes asked for later; a Close after it still waits for the run.
TEST(ZarnWorkGateTest, RefuseReturnsAtOnceAndRefusesLaterRuns) {
  ZarnWorkGate gate;
  std::promise<void> inside;
  std::promise<void> leave;
  std::thread run([&] {
    ZarnWorkGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside.set_value();
    leave.get_future().wait();
  });
  inside.get_future().wait();
  gate.Refuse();
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_FALSE(ZarnWorkGate::Pass(gate));
  std::future<void> closed = std::async(std::launch::async, [&] { gate.Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  leave.set_value();
  closed.get();
  run.join();
}

// Runs on three threads, more than the gate keeps in place, leave one after the other in each
// order: Close waits until the last of them has left.
TEST(ZarnWorkGateTest, CloseWaitsForEveryRunWhicheverLeavesLast) {
  struct Case {
    const char* name;
    std::array<int, 3> leaving;  // the runs, by the order in which they entered
  };
  const Case cases[] = {
      {"first in, first out", {0, 1, 2}},
      {"last in, first out", {2, 1, 0}},
      {"the last one in leaves last", {1, 0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnWorkGate gate;
    std::array<std::promise<void>, 3> inside;
    std::array<std::promise<void>, 3> leave;
    std::vector<std::thread> runs;
    for (int i = 0; i < 3; ++i) {
      runs.emplace_back([&gate, &inside = inside[i], done = leave[i].get_future()] {
        ZarnWorkGate::Pass pass(gate);
        EXPECT_TRUE(pass);
        inside.set_value();
        done.wait();
      });
      inside[i].get_future().wait();
    }
    std::future<void> closed = std::async(std::launch::async, [&] { gate.Close(); });
    EXPECT_TRUE(Closing(gate));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << i;
      const int run = c.leaving[i];
      leave[run].set_value();
      runs[run].join();
    }
    closed.get();
  }
}

TEST(ZarnWorkGateTest, ARunMayCloseTheGateItHolds) {
  ZarnWorkGate gate;
  ZarnWorkGate::Pass outer(gate);
  ASSERT_TRUE(outer);
  {
    ZarnWorkGate::Pass nested(gate);
    EXPECT_TRUE(nested);
    gate.Close();  // returns: the only passes are this thread's
  }
  ZarnWorkGate::Pass after(gate);
  EXPECT_FALSE(after);
}

}  // namespace
