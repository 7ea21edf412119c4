// A looper thread started when memory runs short: either it runs and is kept, or the start
// throws and no thread of it is left behind. A thread left over would run for the rest of the
// process, unknown to anyone.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "qorv/executor.h"
#include "qorv/looper.h"
#include "tests/support/sys_fault.h"
#include "tests/support/thread_count.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

std::size_t Threads() {
  const zarn_test::FixtureCalls own;
  return zarn_test::ThreadCount();
}

TEST(ExecutorAllocFaultTest, AStartWithoutMemoryLeavesNoThread) {
  for (unsigned long k = 1;; ++k) {
    const std::size_t before = Threads();
    qorv::executor* started = nullptr;
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    try {
      const zarn_test::LibraryCalls library;
      started = qorv::create_looper_thread();
    } catch (const std::exception&) {
      // No memory, or no thread: a thread start that allocates tells EAGAIN.
    }
    SysFault::Disarm();
    // A looper that started is kept, idle, as every looper of the library is. A thread that was
    // joined may still be listed for a moment.
    const std::size_t expected = before + (started != nullptr ? 1 : 0);
    for (int round = 0; round < 100 && Threads() > expected; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(Threads(), expected) << "allocation " << k;
    if (!SysFault::Met()) break;
    ASSERT_LT(k, 1000u);
  }
}

// A looper stopped when no memory is left at all ends whole: its thread drops what is still
// queued without needing memory for it, and nothing it throws ends the process.
TEST(ExecutorAllocFaultTest, ALooperStoppedWithoutMemoryEndsWhole) {
  // ThreadSanitizer starts a thread of its own at the program's first thread start.
  std::thread([] {}).join();
  const std::size_t before = Threads();
  {
    qorv::looper looper;
    looper.post_task([] {});
    looper.post_task([] {});
    SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
    {
      const zarn_test::LibraryCalls library;
      looper.quit();
    }
    SysFault::Disarm();
  }
  for (int round = 0; round < 100 && Threads() > before; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Threads(), before);
}

// The default executor made while memory is short, by threads that ask for it at once: each
// either gets it or a std::bad_alloc, none waits for ever on another's failed creation, and once
// memory returns the next call makes it and it runs what is posted. Rounds of threads meet at
// the creation, so that some wait on another's while it fails.
TEST(ExecutorAllocFaultTest, TheDefaultExecutorFailedForLackOfMemoryIsMadeAtTheNextCall) {
  const zarn_test::FixtureCalls own;
  constexpr int kRounds = 40;
  constexpr int kCallers = 6;
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<int> ready{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> callers;
    SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&] {
        const zarn_test::FixtureCalls caller_own;
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        try {
          const zarn_test::LibraryCalls library;
          qorv::get_default_executor();
        } catch (const std::bad_alloc&) {
          refused.fetch_add(1);
        }
      });
    }
    for (std::thread& caller : callers) caller.join();
    SysFault::Disarm();
    ASSERT_EQ(refused.load(), kCallers) << "round " << round;
  }
  qorv::executor* made = qorv::get_default_executor();
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(qorv::get_default_executor(), made);
  // Outlives a failed wait: the task may still run after the test.
  auto ran = std::make_shared<std::promise<void>>();
  made->post([ran] { ran->set_value(); });
  EXPECT_EQ(ran->get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
}

}  // namespace
