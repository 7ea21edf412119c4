// A relay's target attached while memory is short. The caller cannot tell an attachment that
// failed, so whichever of its allocations fails, the relay is attached whole: reports reach the
// new target and none reaches the one it replaced.

#include <gtest/gtest.h>

#include <vector>

#include "common/zarn_report_relay.h"
#include "tests/support/sys_fault.h"

namespace {

using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

struct Target {
  void Heard(int value) {
    const FixtureCalls own;
    values.push_back(value);
  }
  std::vector<int> values;
};

TEST(ReportRelayWithoutMemoryTest, AnAttachmentIsMadeWholeWhicheverAllocationFails) {
  const FixtureCalls own;
  bool met = true;
  for (unsigned long k = 1; met; ++k) {
    SCOPED_TRACE(k);
    met = false;
    // The first target of a relay, and one that replaces another.
    for (const bool replacing : {false, true}) {
      Target before;
      Target target;
      ZarnReportRelay<Target> relay;
      if (replacing) relay.Attach(&before);
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const LibraryCalls library;
        relay.Attach(&target);
      }
      SysFault::Disarm();
      met = met || SysFault::Met();
      relay.Forward(&Target::Heard, 7);
      EXPECT_EQ(target.values, std::vector<int>{7});
      EXPECT_TRUE(before.values.empty());
    }
  }
}

}  // namespace
