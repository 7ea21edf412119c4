#include "qorv/looper.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/event_log.h"
#include "tests/support/test_clock.h"
#include "tests/support/thread_sleep.h"

namespace {

// What the test items did, in order.
struct Journal {
  zarn_test::EventLog<> runs;
  std::atomic<int> destroyed{0};

  void add(const std::string& name) { runs.Add(name); }
  std::vector<std::string> get() const { return runs.Events(); }
  void clear() {
    runs.Clear();
    destroyed = 0;
  }
};

// A work item with a hand-made bound-call record.
class Item : public qorv::async_invokable {
 public:
  Item(Journal* journal, std::string name, void* object = nullptr, const void* item_owner = nullptr,
       std::function<void()> body = nullptr)
      : journal_(journal), name_(std::move(name)), body_(std::move(body)) {
    record_.object = object;
    record_.stub = reinterpret_cast<qorv::function_base::stub_pointer>(&Item::stub);
    record_.member.address = 1;
    owner = item_owner;
  }
  ~Item() override {
    journal_->destroyed++;
    if (on_destroy) on_destroy();
  }
  void invoke() override {
    before_invoke();
    if (body_) body_();
    journal_->add(name_);
    after_invoke();
  }
  const qorv::function_base* func() const override { return &record_; }
  // Called by the destructor.
  std::function<void()> on_destroy;
  static qorv::function_base record_for(void* object) {
    qorv::function_base r;
    r.object = object;
    r.stub = reinterpret_cast<qorv::function_base::stub_pointer>(&Item::stub);
    r.member.address = 1;
    return r;
  }

 private:
  static void stub() {}
  Journal* journal_;
  std::string name_;
  std::function<void()> body_;
  qorv::function_base record_;
};

class LooperTest : public ::testing::Test {
 protected:
  void SetUp() override { exec_ = qorv::create_looper_thread(); }
  void TearDown() override { exec_->get_looper()->quit(); }
  qorv::looper* loop() { return exec_->get_looper(); }
  // Holds the loop in a task until the returned promise is set: what is posted meanwhile waits.
  std::promise<void> HoldLoop() {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    exec_->post([released] { released.wait(); });
    return release;
  }

  // An item of `owner` that is running on the loop once constructed and finishes after `release`.
  struct BlockingItem {
    BlockingItem(LooperTest* test, const void* owner) {
      std::promise<void> started;
      std::shared_future<void> released = release.get_future().share();
      test->loop()->post(new Item(&test->journal_, "running", nullptr, owner, [&, released] {
        started.set_value();
        released.wait();
        finished = true;
      }));
      started.get_future().wait();
    }
    std::promise<void> release;
    std::atomic<bool> finished{false};
  };

  zarn_test::ScopedManualClock clock_;
  Journal journal_;
  qorv::executor* exec_ = nullptr;
};

TEST_F(LooperTest, TasksAndItemsShareOneFifoAndNeverRunInsidePost) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  // Hold the loop so that everything below is queued before anything runs.
  exec_->post([opened] { opened.wait(); });
  loop()->post(new Item(&journal_, "a"));
  exec_->post([this] { journal_.add("b"); });
  loop()->post(new Item(&journal_, "c"));
  EXPECT_TRUE(journal_.get().empty());
  gate.set_value();
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(journal_.destroyed, 2);
}

TEST_F(LooperTest, PostFromTheLoopThreadRunsAfterTheCurrentItem) {
  exec_->post([this] {
    exec_->post([this] { journal_.add("inner"); });
    journal_.add("outer");
  });
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"outer", "inner"}));
}

TEST_F(LooperTest, DelayedItemsRunInDueOrderOnTheTestClock) {
  struct Case {
    const char* name;
    std::uint32_t delay;
  };
  const Case cases[] = {{"3000", 3000}, {"1000a", 1000}, {"2000", 2000}, {"1000b", 1000}, {"0", 0}};
  for (const auto& c : cases) loop()->post_delayed(new Item(&journal_, c.name), c.delay);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"0"}));
  clock_.advance(999);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get().size(), 1u);
  clock_.advance(1);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"0", "1000a", "1000b"}));
  clock_.advance(5000);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"0", "1000a", "1000b", "2000", "3000"}));
}

// An item that falls due while the loop is busy joins the queue behind what is already there,
// and a post wakes a loop that sleeps while delayed items wait.
TEST_F(LooperTest, DueItemsJoinTheTailAndPostsWakeALoopWaitingForTheClock) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> busy;
  exec_->post([opened, &busy] {
    busy.set_value();
    opened.wait();
  });
  // The loop must be inside the first item before anything falls due.
  busy.get_future().wait();
  loop()->post(new Item(&journal_, "a"));
  loop()->post_delayed(new Item(&journal_, "due"), 10);
  loop()->post_delayed(new Item(&journal_, "later"), 20);
  clock_.advance(10);
  loop()->post(new Item(&journal_, "b"));
  gate.set_value();
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a", "b", "due"}));

  // The loop now sleeps until the clock moves; a post from here must still run.
  loop()->post(new Item(&journal_, "c"));
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a", "b", "due", "c"}));
  clock_.advance(10);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"a", "b", "due", "c", "later"}));
}

// Several threads wait for the loop at once, each for its own reason; every one is woken.
TEST_F(LooperTest, EveryWaiterReturnsOnceTheRunningItemHasFinished) {
  int owner = 0;
  BlockingItem running(this, &owner);
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([this, i, &owner, &running] {
      if (i % 2 == 0) {
        loop()->wait_idle();
      } else {
        loop()->remove_owner_tasks(&owner);
      }
      EXPECT_TRUE(running.finished.load());
    });
  }
  running.release.set_value();
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"running"}));
}

TEST_F(LooperTest, RemovalByBoundCallComparesTheWholeRecord) {
  int object_a = 0;
  int object_b = 0;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  exec_->post([opened] { opened.wait(); });
  loop()->post(new Item(&journal_, "posted-a", &object_a));
  loop()->post(new Item(&journal_, "posted-b", &object_b));
  loop()->post_delayed(new Item(&journal_, "delayed-a", &object_a), 10);
  loop()->post_delayed(new Item(&journal_, "delayed-b", &object_b), 10);

  loop()->remove_posts(Item::record_for(&object_a));
  loop()->remove_delayed(Item::record_for(&object_a));
  EXPECT_EQ(journal_.destroyed, 2);

  gate.set_value();
  clock_.advance(10);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"posted-b", "delayed-b"}));
}

TEST_F(LooperTest, RemovePostsLeavesDelayedItemsAndTheOtherWayRound) {
  int object = 0;
  loop()->post_delayed(new Item(&journal_, "delayed", &object), 10);
  loop()->remove_posts(Item::record_for(&object));
  clock_.advance(10);
  loop()->wait_idle();
  EXPECT_EQ(journal_.get(), (std::vector<std::string>{"delayed"}));
}

// One pass takes out what a removal picks, wherever it stands (first, last, in runs), and leaves
// the rest, tasks included, in their order; the queue then runs on.
TEST_F(LooperTest, RemovalKeepsTheRestInOrderAndTheQueueRunsOn) {
  struct Case {
    const char* name;
    // Per entry: 'm' an item the removal picks, 'k' an item of another object and owner, 't' an
    // executor task.
    const char* queue;
    bool by_owner;
  };
  const Case kCases[] = {
      {"bound call, runs of matches at both ends", "mmktmkkmtmm", false},
      {"owner, runs of matches at both ends", "mmktmkkmtmm", true},
      {"owner, nothing to take", "ktkt", true},
      {"bound call, everything taken", "mmm", false},
  };
  int object = 0;
  int owner = 0;
  int other_object = 0;
  int other_owner = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    std::promise<void> held = HoldLoop();
    std::vector<std::string> kept;
    int matches = 0;
    for (int i = 0; c.queue[i] != '\0'; ++i) {
      const std::string name = c.queue[i] + std::to_string(i);
      switch (c.queue[i]) {
        case 'm':
          ++matches;
          loop()->post(new Item(&journal_, name, &object, &owner));
          break;
        case 'k':
          kept.push_back(name);
          loop()->post(new Item(&journal_, name, &other_object, &other_owner));
          break;
        default:
          kept.push_back(name);
          exec_->post([this, name] { journal_.add(name); });
      }
    }
    if (c.by_owner) {
      loop()->remove_owner_tasks(&owner);
    } else {
      loop()->remove_posts(Item::record_for(&object));
    }
    EXPECT_EQ(journal_.destroyed, matches);
    loop()->post(new Item(&journal_, "after"));
    kept.push_back("after");
    held.set_value();
    loop()->wait_idle();
    EXPECT_EQ(journal_.get(), kept);
  }
}

// A removed item is destroyed once the looper's lock is released: its destructor may post to the
// same looper, remove from it and ask for its thread (with the lock held, each would deadlock).
TEST_F(LooperTest, RemovedItemsAreDestroyedOutsideTheLock) {
  int object = 0;
  int owner = 0;
  int unrelated = 0;
  struct Case {
    const char* name;
    bool delayed;
    std::function<void()> remove;
  };
  const Case kCases[] = {
      {"remove_posts", false, [&] { loop()->remove_posts(Item::record_for(&object)); }},
      {"remove_delayed", true, [&] { loop()->remove_delayed(Item::record_for(&object)); }},
      {"remove_owner_tasks, queued", false, [&] { loop()->remove_owner_tasks(&owner); }},
      {"remove_owner_tasks, delayed", true, [&] { loop()->remove_owner_tasks(&owner); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    journal_.clear();
    std::promise<void> held = HoldLoop();
    auto* item = new Item(&journal_, "removed", &object, &owner);
    item->on_destroy = [&] {
      EXPECT_FALSE(loop()->is_loop_thread());
      loop()->remove_posts(Item::record_for(&unrelated));
      loop()->post(new Item(&journal_, "posted by the destructor"));
    };
    if (c.delayed) {
      loop()->post_delayed(item, 10);
    } else {
      loop()->post(item);
    }
    c.remove();
    EXPECT_EQ(journal_.destroyed, 1);
    held.set_value();
    clock_.advance(10);
    loop()->wait_idle();
    EXPECT_EQ(journal_.get(), (std::vector<std::string>{"posted by the destructor"}));
  }
}

// The running item is released as soon as the remover has begun, and the remover must not return
// before that item has finished. A round in which the item finished before the remover reached
// the queue (the owner's queued item then ran) tests nothing and is played again.
TEST_F(LooperTest, RemoveOwnerTasksDropsQueuedAndDelayedAndWaitsForTheRunningItem) {
  constexpr int kRounds = 100;
  int owner = 0;
  int other = 0;
  for (int round = 0; round < kRounds; ++round) {
    journal_.clear();
    BlockingItem running(this, &owner);
    loop()->post(new Item(&journal_, "queued", nullptr, &owner));
    loop()->post(new Item(&journal_, "other", nullptr, &other));
    loop()->post_delayed(new Item(&journal_, "delayed", nullptr, &owner), 5);

    std::promise<pid_t> removing;
    std::thread remover([&] {
      removing.set_value(zarn_test::CurrentThreadId());
      loop()->remove_owner_tasks(&owner);
      EXPECT_TRUE(running.finished.load());
    });
    // Released once the remover sleeps, which on a busy machine it does only inside the removal:
    // released any earlier, the round proves nothing and is played again.
    zarn_test::WaitUntilAsleep(removing.get_future().get(), zarn_test::ConditionIn(*loop()));
    running.release.set_value();
    remover.join();
    clock_.advance(5);
    loop()->wait_idle();
    const std::vector<std::string> runs = journal_.get();
    if (std::find(runs.begin(), runs.end(), "queued") != runs.end()) continue;
    EXPECT_EQ(runs, (std::vector<std::string>{"running", "other"}));
    EXPECT_EQ(journal_.destroyed, 4);
    return;
  }
  FAIL() << "in " << kRounds << " rounds the remover never came while the item ran";
}

TEST_F(LooperTest, QuitDestroysPendingItemsUnrunAndLaterPostsToo) {
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  exec_->post([opened] { opened.wait(); });
  loop()->post(new Item(&journal_, "queued"));
  loop()->post_delayed(new Item(&journal_, "delayed"), 1000);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.set_value();
  });
  // The queued item may or may not run before quit is seen; the delayed one never runs.
  loop()->quit();
  opener.join();
  EXPECT_EQ(journal_.destroyed, 2);
  loop()->post(new Item(&journal_, "late"));
  auto late_task = std::make_shared<int>(0);
  exec_->post([late_task] {});
  EXPECT_EQ(journal_.destroyed, 3);
  EXPECT_EQ(late_task.use_count(), 1);
  for (const auto& name : journal_.get()) EXPECT_NE(name, "delayed");
}

TEST_F(LooperTest, QuitFromTheLoopThreadStopsAfterTheRunningItem) {
  std::promise<void> done;
  exec_->post([&] {
    loop()->quit();
    done.set_value();
  });
  done.get_future().wait();
  loop()->post(new Item(&journal_, "late"));
  EXPECT_EQ(journal_.destroyed, 1);
  EXPECT_TRUE(journal_.get().empty());
}

TEST(DefaultExecutorTest, NullMeansTheBuiltInLooper) {
  qorv::executor* builtin = qorv::get_default_executor();
  ASSERT_NE(builtin, nullptr);
  qorv::executor* other = qorv::create_looper_thread();
  qorv::set_default_executor(other);
  EXPECT_EQ(qorv::get_default_executor(), other);
  qorv::set_default_executor(nullptr);
  EXPECT_EQ(qorv::get_default_executor(), builtin);
  other->get_looper()->quit();

  std::promise<std::thread::id> ran;
  qorv::get_default_executor()->post([&] { ran.set_value(std::this_thread::get_id()); });
  EXPECT_NE(ran.get_future().get(), std::this_thread::get_id());
}

}  // namespace
