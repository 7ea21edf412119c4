#include "common/zarn_work_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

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
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ZarnWorkGate::Pass(gate) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(ZarnWorkGate::Pass(gate));
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  leave.set_value();
  closed.get();
  EXPECT_TRUE(left);
  run.join();
  ZarnWorkGate::Pass late(gate);
  EXPECT_FALSE(late);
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
