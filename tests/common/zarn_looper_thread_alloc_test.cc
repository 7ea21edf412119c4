// A looper of ours started when memory runs short: either it is handed out, its thread known, or
// the start fails and its thread ends. A thread left over would idle for the rest of the process,
// unknown to every stop, and a start that failed may be made again and again.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "common/zarn_looper_thread.h"
#include "qorv/executor.h"
#include "qorv/looper.h"
#include "tests/support/alloc_points.h"
#include "tests/support/sys_fault.h"
#include "tests/support/thread_count.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

TEST(LooperThreadWithoutMemoryTest, AStartThatFailsLeavesNoThreadBehind) {
  zarn_test::EveryAllocationPoint([](unsigned long k) {
    const std::size_t before = zarn_test::ThreadCount();
    qorv::executor* started = nullptr;
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    {
      const LibraryCalls library;
      started = ZarnLooperThread::Start();
    }
    SysFault::Disarm();
    // One handed out is ended here, as a stop would; either way no thread of it stays. A thread
    // that ended may still be listed for a moment.
    if (started != nullptr) started->get_looper()->quit();
    for (int round = 0; round < 200 && zarn_test::ThreadCount() > before; ++round) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(zarn_test::ThreadCount(), before)
        << "allocation " << k << (started != nullptr ? ", started" : "");
  });
}

}  // namespace
