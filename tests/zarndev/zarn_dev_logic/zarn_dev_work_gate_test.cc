/*
 * Checks a gate that hands out passes while it is open and refuses new ones once closed. Close
 * blocks while a pass is still held on another thread. It returns at once when every live pass
 * belongs to the calling thread, even when that thread holds nested passes.
 */
#include "zarndev/zarn_dev_logic/zarn_dev_work_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

TEST(ZarnDevWorkGateTest, CloseWaitsForARunOnAnotherThreadAndRefusesLaterOnes) {
  ZarnDevWorkGate gate;
  std::promise<void> inside;
  std::promise<void> leave;
  std::atomic<bool> left{false};
  std::thread run([&] {
    ZarnDevWorkGate::Pass pass(gate);
    ASSERT_TRUE(pass);
    inside.set_value();
    leave.get_future().wait();
    left = true;
  });
  inside.get_future().wait();
  // Close runs on its own thread because it must block while the other thread's pass is alive.
  std::future<void> closed = std::async(std::launch::async, [&] { gate.Close(); });
  // Once a new pass is refused, Close has begun; it must still be waiting for the run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The deadline bounds the spin, so a gate that never starts closing fails the test instead of
  // hanging it.
  while (ZarnDevWorkGate::Pass(gate) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_FALSE(ZarnDevWorkGate::Pass(gate));
  // A zero-length wait reports timeout only while Close is still blocked on the run's pass.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  leave.set_value();
  closed.get();
  EXPECT_TRUE(left);
  run.join();
  ZarnDevWorkGate::Pass late(gate);
  EXPECT_FALSE(late);
}

TEST(ZarnDevWorkGateTest, ARunMayCloseTheGateItHolds) {
  ZarnDevWorkGate gate;
  ZarnDevWorkGate::Pass outer(gate);
  ASSERT_TRUE(outer);
  {
    ZarnDevWorkGate::Pass nested(gate);
    EXPECT_TRUE(nested);
    gate.Close();  // returns: the only passes are this thread's
  }
  ZarnDevWorkGate::Pass after(gate);
  EXPECT_FALSE(after);
}

}  // namespace
