// A continuation installed on a promise while memory is short. It is installed whole or, when
// `then` throws, not at all: a settlement does not run a continuation that was half installed,
// and installing it again runs it once.

#include <gtest/gtest.h>

#include <atomic>
#include <new>

#include "qorv/executor.h"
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

}  // namespace
