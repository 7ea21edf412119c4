// A pass taken while memory is short. A run refused its pass is dropped, its report with it: the
// passes a run nests on its thread need no memory at all, and the first pass of a thread beyond
// those the gate keeps in place is taken whichever of its allocations fails once.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "common/zarn_work_gate.h"
#include "tests/support/alloc_points.h"
#include "tests/support/sys_fault.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

// Takes a pass of `gate` with allocation `k` failing (from then on when `persistent`): whether
// it was taken without throwing.
bool PassTakenWithFault(ZarnWorkGate& gate, unsigned long k, bool persistent) {
  std::optional<ZarnWorkGate::Pass> pass;
  bool thrown = false;
  SysFault::Arm(SysCall::kAlloc, k, persistent);
  {
    const LibraryCalls library;
    try {
      pass.emplace(gate);
    } catch (const std::bad_alloc&) {
      thrown = true;
    }
  }
  SysFault::Disarm();
  return !thrown && pass.has_value() && static_cast<bool>(*pass);
}

TEST(WorkGateWithoutMemoryTest, PassesNestedOnOneThreadNeedNoMemory) {
  ZarnWorkGate gate;
  // A posted item, the operation it calls and the report at its end, each holding a pass.
  const ZarnWorkGate::Pass item(gate);
  const ZarnWorkGate::Pass operation(gate);
  const ZarnWorkGate::Pass report(gate);
  EXPECT_TRUE(PassTakenWithFault(gate, 1, /*persistent=*/true));
}

TEST(WorkGateWithoutMemoryTest, APassOfAThreadNeedingRoomIsTakenWhicheverAllocationFailsOnce) {
  ZarnWorkGate gate;
  // Two other threads hold the passes kept in place until the points are swept.
  std::mutex mutex;
  std::condition_variable changed;
  int holding = 0;
  bool done = false;
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      const ZarnWorkGate::Pass pass(gate);
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      changed.notify_all();
      changed.wait(lock, [&] { return done; });
    });
  }
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return holding == 2; });
  }
  zarn_test::EveryAllocationPoint([&gate](unsigned long k) {
    EXPECT_TRUE(PassTakenWithFault(gate, k, /*persistent=*/false)) << "allocation " << k;
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (std::thread& holder : holders) holder.join();
}

}  // namespace
