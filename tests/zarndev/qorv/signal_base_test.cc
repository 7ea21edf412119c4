#include "zarndev/qorv/signal_base.h"

#include <gtest/gtest.h>

#include "tests/support/live_allocations.h"
#include "zarndev/qorv/xsignal.h"

namespace {

struct Owner {
  void On() { ++calls; }
  int calls = 0;
};

struct TrackedOwner : Owner, qorv::trackable {};

// A long-lived signal (a manager's) that an object connects to at each start and leaves at
// each stop, while it seldom or never emits: the connections it had are not kept.
TEST(SignalBaseTest, ConnectionsLeftOutsideAnEmissionAreNotKept) {
  qorv::xsignal<void()> signal;
  Owner plain;
  TrackedOwner tracked;
  auto cycle = [&] {
    signal.connect(&plain, &Owner::On);
    signal.connect(static_cast<Owner*>(&tracked), &Owner::On);
    signal.connect(&tracked, &TrackedOwner::On);
    signal.disconnect(&plain);
    signal.disconnect(&tracked);
  };
  cycle();
  const long before = zarn_test::LiveAllocations();
  for (int i = 0; i < 1000; ++i) cycle();
  EXPECT_EQ(zarn_test::LiveAllocations() - before, 0);
  signal.emit();
  EXPECT_EQ(plain.calls + tracked.calls, 0);
}

// Left during an emission, the slot is kept until the emission ends, which still calls the
// slots after it; then it is gone.
TEST(SignalBaseTest, ASlotLeftDuringAnEmissionGoesWhenItEnds) {
  qorv::xsignal<void()> signal;
  Owner later;
  struct Leaver {
    void On() { signal->disconnect(this); }
    qorv::xsignal<void()>* signal;
  } leaver{&signal};
  signal.connect(&later, &Owner::On);
  signal.connect(&leaver, &Leaver::On);
  const long before = zarn_test::LiveAllocations();
  signal.emit();
  EXPECT_EQ(later.calls, 1);
  EXPECT_EQ(zarn_test::LiveAllocations() - before, -1);
  signal.emit();
  EXPECT_EQ(later.calls, 2);
}

}  // namespace
