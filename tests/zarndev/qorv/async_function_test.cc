/*
 * Tests work items that bind an owner, a member function or a callable, and copies of the
 * arguments. invoke runs the stored call, and func() exposes a record that compares equal to a
 * matching bind_call. Direct calls check argument copying, argument order and ownership, including
 * a member declared in a base that sits at an offset. Looper tests then post items, either queued
 * or delayed by a manual clock, and remove them by bound call or by owner. They check that a
 * removed item never runs and that its stored arguments are freed at once. A gate that blocks the
 * looper keeps queued items waiting until the removal is done.
 */
#include "zarndev/qorv/async_function.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorv/executor.h"
#include "qorv/looper.h"
#include "tests/support/test_clock.h"
#include "tests/zarndev/qorv/copy_counter.h"
#include "tests/zarndev/qorv/offset_base.h"

namespace {

using zarn_test::CopyCounter;

// The object whose members the items call; the looper thread calls them.
class Target {
 public:
  void Append(std::string text) {
    // The member changes its by-value parameter, so a run that passed the stored string by
    // reference would alter what later runs receive.
    text += "!";
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(std::move(text));
  }
  void Pair(unsigned int id, std::string text) { Append(std::to_string(id) + ":" + text); }
  void Take(std::shared_ptr<int> payload) {
    held_ = std::move(payload);  // keeps it past the call, as a real step might
    ++runs_;
  }
  // The parameter is taken by value, so each run makes exactly one CopyCounter copy.
  void Count(CopyCounter) {}
  bool Flag() {
    ++runs_;
    return true;
  }

  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_;
  }
  int runs() const { return runs_; }

 private:
  std::mutex mutex_;
  std::vector<std::string> seen_;
  std::shared_ptr<int> held_;
  // Atomic because the looper thread increments it while the test thread reads it.
  std::atomic<int> runs_{0};
};

// An owner whose step is declared in a base class that lies at an offset inside it.
class Composite : public zarn_test::OffsetBase, public Target {};

TEST(AsyncFunctionTest, StringParameterGetsACopyAndTheStoredValueStays) {
  Target target;
  std::string original = "hello";
  auto item = qorv::make_work_item(&target, &Target::Append, original);
  // Changing the caller's string after the item is made must not reach the item, which holds its
  // own copy.
  original = "changed";
  // The member appends to its own copy; a second run still starts from the posted value.
  item->invoke();
  item->invoke();
  EXPECT_EQ(target.seen(), (std::vector<std::string>{"hello!", "hello!"}));
}

TEST(AsyncFunctionTest, ArgumentsArriveInOrderAndEachRunCopiesThemOnce) {
  Target target;
  qorv::make_work_item(&target, &Target::Pair, 7u, "seven")->invoke();
  EXPECT_EQ(target.seen(), (std::vector<std::string>{"7:seven!"}));

  int copies = 0;
  auto item = qorv::make_work_item(&target, &Target::Count, CopyCounter(&copies));
  // Making the item also copies the counter, so the count is reset to measure only the copy made
  // by invoke.
  copies = 0;
  item->invoke();
  EXPECT_EQ(copies, 1);
}

TEST(AsyncFunctionTest, MemberItemIsOwnedByItsObjectAndCarriesItsBoundCall) {
  Target target;
  auto item = qorv::make_work_item(&target, &Target::Flag);
  EXPECT_EQ(item->owner, &target);
  EXPECT_TRUE(*item->func() == qorv::bind_call(&target, &Target::Flag));
  item->invoke();
  EXPECT_EQ(target.runs(), 1);
}

TEST(AsyncFunctionTest, MemberOfABaseClassIsOwnedByTheObjectItWasPostedFor) {
  Composite composite;
  auto item = qorv::make_work_item(&composite, &Target::Flag);
  // The owner is the address of the whole object as posted. The Target part sits after OffsetBase
  // and can have a different address.
  EXPECT_EQ(item->owner, static_cast<const void*>(&composite));
  EXPECT_TRUE(*item->func() == qorv::bind_call(&composite, &Target::Flag));
  item->invoke();
  EXPECT_EQ(composite.runs(), 1);
}

TEST(AsyncFunctionTest, CallableItemBindsItsOwnedFunction) {
  int runs = 0;
  int marker = 0;
  auto item = qorv::make_callable_item([&runs] { ++runs; }, &marker);
  EXPECT_EQ(item->owner, &marker);
  // With no owner argument, the item has a null owner.
  EXPECT_EQ(qorv::make_callable_item([] {})->owner, nullptr);
  // Object is the owned std::function, member its call operator.
  const qorv::function_base* record = item->func();
  const auto* callable = static_cast<const std::function<void()>*>(record->object);
  EXPECT_TRUE(*record == qorv::bind_call(callable, &std::function<void()>::operator()));
  item->invoke();
  EXPECT_EQ(runs, 1);
}

// Holds a looper inside a running item until opened, so that later posts stay queued.
class LooperGate {
 public:
  explicit LooperGate(qorv::looper* loop) {
    // A shared_future is copyable, so the lambda that captures it can be stored as a
    // std::function.
    std::shared_future<void> gate = open_.get_future().share();
    loop->post(qorv::make_callable_item([gate] { gate.wait(); }).release());
  }
  // Opening in the destructor keeps the looper from staying blocked if a test leaves early.
  ~LooperGate() { open(); }
  LooperGate(const LooperGate&) = delete;
  LooperGate& operator=(const LooperGate&) = delete;

  void open() {
    // A second set_value on a std::promise throws, so the flag makes open safe to call again.
    if (opened_) return;
    opened_ = true;
    open_.set_value();
  }

 private:
  std::promise<void> open_;
  bool opened_ = false;
};

// Items on a real looper; a manual clock holds delayed items until the test advances it.
class AsyncFunctionLooperTest : public ::testing::Test {
 protected:
  // Each test gets its own looper thread, and TearDown stops it.
  void SetUp() override { exec_ = qorv::create_looper_thread(); }
  void TearDown() override { loop()->quit(); }
  qorv::looper* loop() { return exec_->get_looper(); }

  zarn_test::ScopedManualClock clock_;
  qorv::executor* exec_ = nullptr;
};

TEST_F(AsyncFunctionLooperTest, RemovedItemFreesItsArgumentsWithoutRunning) {
  struct Case {
    const char* name;
    bool delayed;
    std::function<void(qorv::looper*, Target*)> remove;
  };
  const Case kCases[] = {
      {"remove_posts", false,
       [](qorv::looper* l, Target* t) { l->remove_posts(qorv::bind_call(t, &Target::Take)); }},
      {"remove_delayed", true,
       [](qorv::looper* l, Target* t) { l->remove_delayed(qorv::bind_call(t, &Target::Take)); }},
      {"remove_owner_tasks, queued", false,
       [](qorv::looper* l, Target* t) { l->remove_owner_tasks(t); }},
      {"remove_owner_tasks, delayed", true,
       [](qorv::looper* l, Target* t) { l->remove_owner_tasks(t); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Target removed;
    Target kept;  // same class and member, another object: a different bound call and owner
    auto removed_payload = std::make_shared<int>(1);
    auto kept_payload = std::make_shared<int>(2);
    auto post = [&](Target* t, const std::shared_ptr<int>& payload) {
      auto item = qorv::make_work_item(t, &Target::Take, payload);
      if (c.delayed) {
        loop()->post_delayed(item.release(), 1000);
      } else {
        loop()->post(item.release());
      }
    };
    std::optional<LooperGate> gate;
    // Only queued cases need the gate, because the manual clock already holds delayed items back
    // until it is advanced.
    if (!c.delayed) gate.emplace(loop());
    post(&removed, removed_payload);
    post(&kept, kept_payload);
    c.remove(loop(), &removed);
    // A use_count of 1 shows that the removal destroyed the item's copy of the payload at once,
    // before anything ran.
    EXPECT_EQ(removed_payload.use_count(), 1);

    if (c.delayed) {
      clock_.advance(1000);
    } else {
      gate->open();
    }
    loop()->wait_idle();
    EXPECT_EQ(removed.runs(), 0);
    EXPECT_EQ(kept.runs(), 1);
    // The two owners are the test and held_, so the kept item's stored copy was freed after the
    // item ran.
    EXPECT_EQ(kept_payload.use_count(), 2);  // the member keeps its copy
  }
}

TEST_F(AsyncFunctionLooperTest, StepOfABaseClassIsDroppedWithItsOwner) {
  Composite composite;
  loop()->post_delayed(qorv::make_work_item(&composite, &Target::Flag).release(), 1000);
  // Removal by the composite's address must catch an item whose member is declared in the Target
  // base.
  loop()->remove_owner_tasks(&composite);
  clock_.advance(1000);
  loop()->wait_idle();
  EXPECT_EQ(composite.runs(), 0);
}

TEST_F(AsyncFunctionLooperTest, CallableItemRemovedByOwnerFreesItsCallable) {
  int owner = 0;
  auto payload = std::make_shared<int>(1);
  std::atomic<int> runs{0};
  loop()->post_delayed(qorv::make_callable_item([payload, &runs] { ++runs; }, &owner).release(),
                       1000);
  // The count of 2 is the local pointer plus the copy captured by the lambda inside the item.
  EXPECT_EQ(payload.use_count(), 2);
  loop()->remove_owner_tasks(&owner);
  // Removing by owner destroys the stored callable, and with it the captured payload.
  EXPECT_EQ(payload.use_count(), 1);
  clock_.advance(1000);
  loop()->wait_idle();
  EXPECT_EQ(runs.load(), 0);
}

}  // namespace
