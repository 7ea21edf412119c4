// A promise while memory is short. A continuation is installed whole or, when `then` throws,
// not at all: a settlement does not run a continuation that was half installed, and installing
// it again runs it once. A settlement whose step cannot be posted for a moment is not lost.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <new>

#include "qorv/executor.h"
#include "tests/support/alloc_points.h"
#include "tests/support/sys_fault.h"
#include "zarndev/qorv/promise"

namespace {

using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

TEST(PromiseAllocTest, AContinuationIsInstalledWholeOrNotAtAll) {
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) GTEST_SKIP() << "the sanitizer owns malloc";
  const FixtureCalls own;
  qorv::executor* exec = qorv::create_looper_thread();
  bool met = true;
  for (unsigned long k = 1; met; ++k) {
    SCOPED_TRACE(k);
    met = false;
    // Installed on a pending promise, then settled; and installed on a settled one.
    for (const bool settled_first : {false, true}) {
      SCOPED_TRACE(settled_first ? "settled first" : "pending");
      qorv::deferred end(nullptr);
      qorv::promise head = qorv::make_promise(exec, [&end](qorv::deferred d) { end = d; });
      exec->get_looper()->wait_idle();
      if (settled_first) end.resolve(1);
      std::atomic<int> runs{0};
      const auto continuation = [&runs](int) { ++runs; };
      bool installed = false;
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const LibraryCalls library;
        try {
          head.then(continuation);
          installed = true;
        } catch (const std::bad_alloc&) {
          // Not installed: installed again below.
        }
      }
      SysFault::Disarm();
      met = met || SysFault::Met();
      if (!settled_first) end.resolve(1);
      if (!installed) head.then(continuation);
      exec->get_looper()->wait_idle();
      EXPECT_EQ(runs.load(), 1);
    }
  }
}

// A settlement whose step cannot be posted at first (the looper's queue needs room) posts it
// after a pause: the settling side hears nothing, and the chain runs once.
TEST(PromiseAllocTest, ASettlementPostsItsStepOnceMemoryComesBack) {
  qorv::executor* exec = qorv::create_looper_thread();
  zarn_test::EveryAllocationPoint([exec](unsigned long k) {
    qorv::deferred end(nullptr);
    qorv::promise head = qorv::make_promise(exec, [&end](qorv::deferred d) { end = d; });
    exec->get_looper()->wait_idle();
    std::atomic<int> runs{0};
    head.then([&runs](int) { ++runs; });
    // The looper waits meanwhile, so that only the settlement's own allocations are counted.
    std::promise<void> hold;
    exec->post([waiting = hold.get_future().share()] { waiting.wait(); });
    bool thrown = false;
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    {
      const LibraryCalls library;
      try {
        end.resolve(1);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
    }
    SysFault::Disarm();
    hold.set_value();
    exec->get_looper()->wait_idle();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(runs.load(), 1);
  });
}

}  // namespace
