// A pass taken while memory is short. A run refused its pass is dropped, its report with it, so a
// pass beyond those the gate keeps in place is taken whichever of its allocations fails once.

#include <gtest/gtest.h>

#include <new>
#include <optional>

#include "common/zarn_work_gate.h"
#include "tests/support/alloc_points.h"
#include "tests/support/sys_fault.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

TEST(WorkGateWithoutMemoryTest, APassNeedingRoomIsTakenWhicheverAllocationFailsOnce) {
  zarn_test::EveryAllocationPoint([](unsigned long k) {
    ZarnWorkGate gate;
    // The passes kept in place are held: the next one needs room.
    const ZarnWorkGate::Pass first(gate);
    const ZarnWorkGate::Pass second(gate);
    std::optional<ZarnWorkGate::Pass> third;
    bool thrown = false;
    SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
    {
      const LibraryCalls library;
      try {
        third.emplace(gate);
      } catch (const std::bad_alloc&) {
        thrown = true;
      }
    }
    SysFault::Disarm();
    EXPECT_FALSE(thrown);
    EXPECT_TRUE(third.has_value() && static_cast<bool>(*third));
  });
}

}  // namespace
