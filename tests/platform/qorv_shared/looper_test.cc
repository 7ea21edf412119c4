#include "qorv/looper.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/event_log.h"
#include "tests/support/test_clock.h"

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
  ~Item() override { journal_->destroyed++; }
  void invoke() override {
    before_invoke();
    if (body_) body_();
    journal_->add(name_);
    after_invoke();
  }
  const qorv::function_base* func() const override { return &record_; }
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

// Waits, for a second at most, until the thread `tid` of this process sleeps (blocked in a
// wait), as /proc tells.
void WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
      removing.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
      loop()->remove_owner_tasks(&owner);
      EXPECT_TRUE(running.finished.load());
    });
    // Released once the remover sleeps, which on a busy machine it does only inside the removal:
    // released any earlier, the round proves nothing and is played again.
    WaitUntilAsleep(removing.get_future().get());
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
