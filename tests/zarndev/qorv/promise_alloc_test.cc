// A promise while memory is short. A continuation is installed whole or, when `then` throws,
// not at all: a settlement does not run a continuation that was half installed, and installing
// it again runs it once. A settlement whose step cannot be posted, for a moment or for as long as
// a shortage lasts, is not lost.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <new>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/alloc_points.h"
#include "tests/support/alloc_window.h"
#include "tests/support/event_log.h"
#include "tests/support/sys_fault.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_redelivery.h"

namespace {

using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

TEST(PromiseAllocTest, AContinuationIsInstalledWholeOrNotAtAll) {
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
      zarn_test::EventLog<int> runs;
      const auto continuation = [&runs](int value) {
        const FixtureCalls looper_own;
        runs.Add(value);
      };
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
      // A step that could not be posted at once is posted from the redelivery thread.
      EXPECT_TRUE(runs.WaitForSize(1));
      exec->get_looper()->wait_idle();
      EXPECT_EQ(runs.Size(), 1u);
    }
  }
}

// A settlement whose step cannot be posted at first (the looper's queue needs room) has it
// posted once memory comes back: the settling side hears nothing, and the chain runs once.
TEST(PromiseAllocTest, ASettlementPostsItsStepOnceMemoryComesBack) {
  qorv::executor* exec = qorv::create_looper_thread();
  zarn_test::EveryAllocationPoint([exec](unsigned long k) {
    qorv::deferred end(nullptr);
    qorv::promise head = qorv::make_promise(exec, [&end](qorv::deferred d) { end = d; });
    exec->get_looper()->wait_idle();
    zarn_test::EventLog<int> runs;
    head.then([&runs](int value) {
      const FixtureCalls looper_own;
      runs.Add(value);
    });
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
    EXPECT_TRUE(runs.WaitForSize(1));
    exec->get_looper()->wait_idle();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(runs.Size(), 1u);
  });
}

// Settlements made while every allocation fails for longer than any pause: the settling side
// hears nothing, and once memory returns each chain runs once, in the order they were settled.
TEST(PromiseAllocTest, SettlementsInAShortageRunTheirChainsInOrderOnceItEases) {
  const FixtureCalls own;
  // As each half's start does, while memory is there.
  ASSERT_TRUE(ZarnRedelivery::Start());
  qorv::executor* exec = qorv::create_looper_thread();
  constexpr int kChains = 3;
  for (const int window_ms : {50, 300}) {
    SCOPED_TRACE(window_ms);
    zarn_test::EventLog<int> ran;
    std::vector<qorv::deferred> ends;
    std::vector<qorv::promise> heads;
    for (int i = 0; i < kChains; ++i) {
      heads.push_back(qorv::make_promise(exec, [&ends](qorv::deferred d) { ends.push_back(d); }));
      heads.back().then([&ran, i](int) {
        const FixtureCalls looper_own;
        ran.Add(i);
      });
    }
    exec->get_looper()->wait_idle();
    bool thrown = false;
    zarn_test::AllocWindow window;
    window.Open(std::chrono::milliseconds(window_ms));
    {
      const LibraryCalls library;
      try {
        for (qorv::deferred& end : ends) end.resolve(1);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
    }
    window.Close();
    EXPECT_TRUE(ran.WaitForSize(kChains));
    exec->get_looper()->wait_idle();
    EXPECT_FALSE(thrown);
    EXPECT_EQ(ran.Events(), (std::vector<int>{0, 1, 2}));
  }
}

// A chain let go while no memory is left at all: a destruction cannot report a failure, so the
// links it releases (a chain's next, and those of the promises its continuations hold) are let
// go without allocating.
TEST(PromiseAllocTest, AChainIsLetGoWhileNoMemoryIsLeft) {
  const FixtureCalls own;
  std::vector<qorv::promise> held;
  qorv::promise head = qorv::make_promise([](qorv::deferred) {});
  {
    // Promises, each with a next link of its own, held by the continuation of the head's next:
    // released by a destruction that the release of the head's links sets off.
    for (int i = 0; i < 4; ++i) {
      held.push_back(qorv::make_promise([](qorv::deferred) {}));
      held.back().then([](int) {});
    }
    head.then([](int) {}).then([held] {}).then([] {});
    held.clear();
  }
  SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true);
  {
    const LibraryCalls library;
    head = qorv::promise();
  }
  SysFault::Disarm();
  EXPECT_FALSE(head.state());
}

}  // namespace
