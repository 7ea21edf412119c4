#include "zarndev/qorv/xsignal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/wait_ceiling.h"
#include "tests/zarndev/qorv/offset_base.h"

namespace {

using Calls = std::vector<std::string>;

// A slot owner that writes its name into a shared journal and then runs an optional action,
// which is how a test makes a slot disconnect, connect, emit or destroy during an emission.
class Slot {
 public:
  Slot(std::string name, Calls* calls) : name_(std::move(name)), calls_(calls) {}

  void On() {
    calls_->push_back(name_);
    if (action_) action_();
  }
  void OnOther() { calls_->push_back(name_ + ".other"); }

  void set_action(std::function<void()> action) { action_ = std::move(action); }

 private:
  std::string name_;
  Calls* calls_;
  std::function<void()> action_;
};

// The same, disconnected from every signal when it is destroyed.
class TrackedSlot : public Slot, public qorv::trackable {
 public:
  using Slot::Slot;
  void OnAndDie() {
    On();
    delete this;
  }
};

// A slot owner whose slot is declared in a base class that lies at an offset inside it.
class PaddedSlot : public zarn_test::OffsetBase, public Slot {
 public:
  using Slot::Slot;
};

using Signal = qorv::xsignal<void()>;

class XsignalTest : public ::testing::Test {
 protected:
  Calls Emit() {
    calls_.clear();
    signal_.emit();
    return calls_;
  }

  Calls calls_;
  Slot a_{"a", &calls_};
  Slot b_{"b", &calls_};
  Slot c_{"c", &calls_};
  Signal signal_;
};

TEST_F(XsignalTest, SlotsRunNewestFirstAndTwiceWhenConnectedTwice) {
  EXPECT_EQ(Emit(), Calls{});
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  signal_.connect(&c_, &Slot::On);
  EXPECT_EQ(Emit(), (Calls{"c", "b", "a"}));
  signal_.connect(&a_, &Slot::On);
  EXPECT_EQ(Emit(), (Calls{"a", "c", "b", "a"}));
}

TEST_F(XsignalTest, DisconnectByOwnerRemovesAllItsConnections) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  signal_.connect(&a_, &Slot::OnOther);
  signal_.disconnect(&c_);  // no connection: nothing changes
  EXPECT_EQ(Emit(), (Calls{"a.other", "b", "a"}));
  signal_.disconnect(&a_);
  EXPECT_EQ(Emit(), (Calls{"b"}));
  EXPECT_EQ(Emit(), (Calls{"b"}));  // after the purge
}

TEST_F(XsignalTest, DisconnectByBoundCallMatchesObjectAndMember) {
  struct Case {
    const char* name;
    qorv::function<void()> call;
    Calls left;
  };
  const Case kCases[] = {
      {"a.On", qorv::bind_call(&a_, &Slot::On), {"a.other", "b"}},
      {"same member of another object", qorv::bind_call(&b_, &Slot::On), {"a.other", "a"}},
      {"another member of the same object", qorv::bind_call(&a_, &Slot::OnOther), {"b", "a"}},
      {"no such connection", qorv::bind_call(&c_, &Slot::On), {"a.other", "b", "a"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Signal signal;
    signal.connect(&a_, &Slot::On);
    signal.connect(&b_, &Slot::On);
    signal.connect(&a_, &Slot::OnOther);
    signal.disconnect(c.call);
    calls_.clear();
    signal.emit();
    EXPECT_EQ(calls_, c.left);
  }
}

TEST_F(XsignalTest, OwnerOfASlotDeclaredInABaseIsDisconnectedByItsOwnAddress) {
  PaddedSlot padded("padded", &calls_);
  signal_.connect(&padded, &Slot::On);
  signal_.connect(&a_, &Slot::On);
  EXPECT_EQ(Emit(), (Calls{"a", "padded"}));
  signal_.disconnect(&padded);
  EXPECT_EQ(Emit(), (Calls{"a"}));
}

TEST_F(XsignalTest, SlotThatDisconnectsItselfRunsToItsEnd) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  b_.set_action([this] {
    signal_.disconnect(qorv::bind_call(&b_, &Slot::On));
    calls_.push_back("b.end");
  });
  EXPECT_EQ(Emit(), (Calls{"b", "b.end", "a"}));
  EXPECT_EQ(Emit(), (Calls{"a"}));
}

TEST_F(XsignalTest, SlotThatDisconnectsALaterSlotSkipsItInThisEmission) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  b_.set_action([this] { signal_.disconnect(&a_); });
  EXPECT_EQ(Emit(), (Calls{"b"}));
}

TEST_F(XsignalTest, SlotConnectedDuringEmissionRunsFirstFromTheNextOne) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  b_.set_action([this] {
    signal_.connect(&c_, &Slot::On);
    b_.set_action(nullptr);
  });
  EXPECT_EQ(Emit(), (Calls{"b", "a"}));
  EXPECT_EQ(Emit(), (Calls{"c", "b", "a"}));
}

TEST_F(XsignalTest, EmissionFromInsideASlotIsDropped) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  b_.set_action([this] { signal_.emit(); });
  EXPECT_EQ(Emit(), (Calls{"b", "a"}));
  EXPECT_EQ(Emit(), (Calls{"b", "a"}));
}

TEST_F(XsignalTest, SlotThatThrowsStopsThisEmissionOnly) {
  signal_.connect(&a_, &Slot::On);
  signal_.connect(&b_, &Slot::On);
  signal_.connect(&c_, &Slot::On);
  b_.set_action([this] {
    signal_.disconnect(&c_);
    throw std::runtime_error("slot failed");
  });
  calls_.clear();
  EXPECT_THROW(signal_.emit(), std::runtime_error);
  EXPECT_EQ(calls_, (Calls{"c", "b"}));
  // The signal is not left emitting, and the disconnection made before the throw holds.
  b_.set_action(nullptr);
  EXPECT_EQ(Emit(), (Calls{"b", "a"}));
}

TEST_F(XsignalTest, SlotThatDestroysTheSignalLetsTheRemainingSlotsRun) {
  auto* signal = new Signal;
  signal->connect(&a_, &Slot::OnOther);
  signal->connect(&a_, &Slot::On);
  signal->connect(&b_, &Slot::On);
  signal->connect(&c_, &Slot::On);
  c_.set_action([signal, this] {
    signal->disconnect(qorv::bind_call(&a_, &Slot::OnOther));  // a removed node to free too
    delete signal;
  });
  calls_.clear();
  signal->emit();
  EXPECT_EQ(calls_, (Calls{"c", "b", "a"}));
}

TEST_F(XsignalTest, EachSlotGetsItsOwnCopiesOfTheArguments) {
  // Each slot overwrites its parameters; the next one must still see the emitted values.
  struct Receiver {
    void On(unsigned int cmd, const char* data, unsigned int length) {
      seen.push_back({cmd, data, length});
      cmd = 0;
      data = nullptr;
      length = 0;
    }
    struct Seen {
      unsigned int cmd;
      const char* data;
      unsigned int length;
    };
    std::vector<Seen> seen;
  };
  Receiver first;
  Receiver second;
  qorv::xsignal<void(unsigned int, const char*, unsigned int)> signal;
  signal.connect(&first, &Receiver::On);
  signal.connect(&second, &Receiver::On);
  const char bytes[] = "abc";
  signal.emit(42, bytes, 3);
  for (const Receiver* r : {&first, &second}) {
    ASSERT_EQ(r->seen.size(), 1u);
    EXPECT_EQ(r->seen[0].cmd, 42u);
    EXPECT_EQ(r->seen[0].data, bytes);  // the pointer is copied, not the bytes
    EXPECT_EQ(r->seen[0].length, 3u);
  }
}

TEST_F(XsignalTest, TrackedOwnerIsDisconnectedEverywhereWhenDestroyed) {
  Signal other;
  auto owner = std::make_unique<TrackedSlot>("t", &calls_);
  signal_.connect(owner.get(), &Slot::On);
  signal_.connect(&a_, &Slot::On);
  other.connect(owner.get(), &Slot::On);
  owner.reset();
  EXPECT_EQ(Emit(), (Calls{"a"}));
  calls_.clear();
  other.emit();
  EXPECT_EQ(calls_, Calls{});
}

TEST_F(XsignalTest, TrackedOwnerDestroyedInItsSlotIsSkippedAfterwards) {
  auto* owner = new TrackedSlot("t", &calls_);
  signal_.connect(&a_, &Slot::On);
  signal_.connect(owner, &Slot::OnOther);  // not yet reached when its owner dies
  signal_.connect(owner, &TrackedSlot::OnAndDie);
  signal_.connect(&b_, &Slot::On);
  EXPECT_EQ(Emit(), (Calls{"b", "t", "a"}));
  EXPECT_EQ(Emit(), (Calls{"b", "a"}));
}

TEST_F(XsignalTest, TrackedOwnerStaysTrackedWhileAnotherConnectionLives) {
  auto owner = std::make_unique<TrackedSlot>("t", &calls_);
  signal_.connect(owner.get(), &Slot::On);
  signal_.connect(owner.get(), &Slot::OnOther);
  signal_.disconnect(qorv::bind_call(owner.get(), &Slot::On));
  EXPECT_EQ(Emit(), (Calls{"t.other"}));
  owner.reset();  // must still disconnect OnOther
  EXPECT_EQ(Emit(), Calls{});
}

// A dead owner must be unknown to the signal, also while its removed node waits for the purge
// of the next emission: the signal's destruction then neither calls nor touches it. The owner
// lives in storage that is filled with a pattern once it is destroyed, so that any use of it
// follows a wild pointer or changes the pattern.
TEST_F(XsignalTest, SignalOutlivingItsTrackedOwnerIsDestroyedCleanly) {
  struct Case {
    const char* name;
    bool disconnect_first;
  };
  const Case kCases[] = {{"disconnected by bound call, then destroyed", true},
                         {"destroyed while connected", false}};
  constexpr unsigned char kDead = 0xa5;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto signal = std::make_unique<Signal>();
    alignas(TrackedSlot) unsigned char storage[sizeof(TrackedSlot)];
    TrackedSlot* owner = new (storage) TrackedSlot("t", &calls_);
    signal->connect(owner, &Slot::On);
    if (c.disconnect_first) signal->disconnect(qorv::bind_call(owner, &Slot::On));
    owner->~TrackedSlot();
    std::memset(storage, kDead, sizeof(storage));
    signal.reset();  // no emission in between: the removed node is still there
    EXPECT_EQ(calls_, Calls{});
    EXPECT_TRUE(std::all_of(std::begin(storage), std::end(storage),
                            [](unsigned char byte) { return byte == kDead; }));
  }
}

TEST_F(XsignalTest, SignalDestroyedBeforeItsTrackedOwnerIsForgottenByIt) {
  auto owner = std::make_unique<TrackedSlot>("t", &calls_);
  {
    Signal short_lived;
    short_lived.connect(owner.get(), &Slot::On);
    short_lived.connect(owner.get(), &Slot::OnOther);
  }
  signal_.connect(owner.get(), &Slot::On);
  owner.reset();  // must not reach the destroyed signal
  EXPECT_EQ(Emit(), Calls{});
}

TEST_F(XsignalTest, SignalConnectedAsSlotIsDisconnectedWhenDestroyed) {
  qorv::xsignal<void(int)> outer;
  auto inner = std::make_unique<qorv::xsignal<void(int)>>();
  struct Receiver {
    void On(int value) { values.push_back(value); }
    std::vector<int> values;
  } receiver;
  inner->connect(&receiver, &Receiver::On);
  outer.connect(inner.get(), &qorv::xsignal<void(int)>::emit);
  outer.emit(1);
  inner.reset();
  outer.emit(2);
  EXPECT_EQ(receiver.values, std::vector<int>{1});
}

// Another thread connects or disconnects while an emission on this thread runs on and ends,
// freeing a slot that left during it. Rounds, so that the two also overlap in time and a lost
// link shows in a build without a thread checker.
TEST_F(XsignalTest, AChangeOnAnotherThreadMeetsTheEndOfAnEmission) {
  struct Case {
    const char* name;
    std::function<void(Signal&)> change;
    Calls next;
  };
  const Case kCases[] = {
      {"connect", [this](Signal& s) { s.connect(&c_, &Slot::On); }, {"c", "a", "a.other"}},
      {"disconnect an owner", [this](Signal& s) { s.disconnect(&a_); }, {}},
      {"disconnect a bound call",
       [this](Signal& s) { s.disconnect(qorv::bind_call(&a_, &Slot::On)); },
       {"a.other"}},
  };
  constexpr int kRounds = 50;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < kRounds; ++round) {
      Signal signal;
      signal.connect(&a_, &Slot::OnOther);
      signal.connect(&a_, &Slot::On);
      signal.connect(&b_, &Slot::On);
      std::promise<void> left;
      b_.set_action([&] {
        signal.disconnect(qorv::bind_call(&b_, &Slot::On));
        left.set_value();
      });
      std::thread other([&] {
        left.get_future().wait();
        c.change(signal);
      });
      signal.emit();
      other.join();
      b_.set_action(nullptr);
      calls_.clear();
      signal.emit();
      ASSERT_EQ(calls_, c.next) << "round " << round;
    }
  }
}

// An owner may go once its disconnection from another thread has returned: a slot of it that
// was running on the emission's thread has ended by then, and later emissions do not reach it.
TEST(XsignalThreadTest, DisconnectionFromAnotherThreadReturnsOnceTheRunningSlotHasEnded) {
  struct Owner {
    void On() {
      entered.set_value();
      disconnecting.get_future().wait();
      ++calls;  // after the other thread has begun to disconnect this owner
    }
    std::promise<void> entered;
    std::promise<void> disconnecting;
    int calls = 0;
  };
  qorv::xsignal<void()> signal;
  auto owner = std::make_unique<Owner>();
  signal.connect(owner.get(), &Owner::On);
  std::future<void> entered = owner->entered.get_future();
  std::thread emitter([&signal] { signal.emit(); });
  entered.wait();
  owner->disconnecting.set_value();
  signal.disconnect(owner.get());
  EXPECT_EQ(owner->calls, 1);
  owner.reset();
  emitter.join();
  signal.emit();  // must not reach the freed owner
}

// A network library may report on several threads at once: an emission that overlaps one on
// another thread still reaches every slot, while one from inside a slot stays dropped.
TEST(XsignalThreadTest, EmissionsOnTwoThreadsAtOnceBothReachTheSlot) {
  struct Owner {
    void On(int from) {
      std::unique_lock<std::mutex> lock(mutex);
      inside.push_back(from);
      both_inside.notify_all();
      // Holds the first emission until the second is inside too (bounded: a dropped emission
      // never comes).
      both_inside.wait_for(lock, zarn_test::kWaitCeiling, [this] { return inside.size() >= 2; });
    }
    std::mutex mutex;
    std::condition_variable both_inside;
    std::vector<int> inside;
  };
  qorv::xsignal<void(int)> signal;
  Owner owner;
  signal.connect(&owner, &Owner::On);
  std::thread first([&signal] { signal.emit(1); });
  std::thread second([&signal] { signal.emit(2); });
  first.join();
  second.join();
  std::sort(owner.inside.begin(), owner.inside.end());
  EXPECT_EQ(owner.inside, (std::vector<int>{1, 2}));
}

}  // namespace
