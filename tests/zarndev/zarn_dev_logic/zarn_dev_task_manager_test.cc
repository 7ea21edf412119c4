#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/wait_ceiling.h"

namespace {

// A pending promise that records when its cancel hook runs.
struct Tracked {
  explicit Tracked(std::vector<std::string>* journal, std::string name)
      : p(qorv::make_promise([&](qorv::deferred d) {
          d.on_cancel([journal, name] { journal->push_back(name); });
          resolver = d;
        })) {}
  qorv::deferred resolver{nullptr};
  qorv::promise p;
};

class ZarnDevTaskManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { registry()->DoCancelAll(); }
  ZarnDevTaskManager* registry() { return ZarnDevTaskManager::Instance(); }
  std::vector<std::string> journal_;
};

TEST_F(ZarnDevTaskManagerTest, SetCancelCancelsThePromiseRegisteredBefore) {
  Tracked first(&journal_, "first");
  Tracked second(&journal_, "second");
  registry()->SetCancel(ZarnDevCancelType_Login, first.p);
  registry()->SetCancel(ZarnDevCancelType_Login, second.p);
  EXPECT_EQ(journal_, (std::vector<std::string>{"first"}));
  EXPECT_EQ(first.p.state()->status(), qorv::promise_status::rejected);
  EXPECT_EQ(second.p.state()->status(), qorv::promise_status::pending);
}

TEST_F(ZarnDevTaskManagerTest, AddCancelKeepsTheRegisteredPromise) {
  Tracked first(&journal_, "first");
  Tracked second(&journal_, "second");
  registry()->AddCancel(ZarnDevCancelType_Logout, first.p);
  registry()->AddCancel(ZarnDevCancelType_Logout, second.p);
  registry()->DoCancel(ZarnDevCancelType_Logout);
  EXPECT_EQ(journal_, (std::vector<std::string>{"first"}));
  registry()->DoCancel(ZarnDevCancelType_Logout);  // gone: nothing more
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(ZarnDevTaskManagerTest, CancellingASettledPromiseRejectsNothing) {
  Tracked done(&journal_, "done");
  done.resolver.resolve(0);
  registry()->SetCancel(ZarnDevCancelType_Logout, done.p);
  registry()->DoCancel(ZarnDevCancelType_Logout);
  EXPECT_TRUE(journal_.empty());
  EXPECT_EQ(done.p.state()->status(), qorv::promise_status::resolved);
}

TEST_F(ZarnDevTaskManagerTest, CancelAllGoesInAscendingOrderOfKind) {
  Tracked logout(&journal_, "logout");
  Tracked login(&journal_, "login");
  registry()->SetCancel(ZarnDevCancelType_Logout, logout.p);
  registry()->SetCancel(ZarnDevCancelType_Login, login.p);
  registry()->DoCancelAll();
  EXPECT_EQ(journal_, (std::vector<std::string>{"login", "logout"}));
  registry()->DoCancelAll();
  EXPECT_EQ(journal_.size(), 2u);
}

// Whether the run's gate still lets work through.
bool IsOpen(const ZarnDevTaskManager::Run& run) {
  return static_cast<bool>(ZarnWorkGate::Pass(*run));
}

// A step of the run that registers its request while the cancel waits for it: the cancel
// reaches that request too. Other kinds keep their runs; the next operation opens a new run.
TEST_F(ZarnDevTaskManagerTest, CancelRunClosesTheRunThenCancelsWhatItRegistered) {
  const ZarnDevTaskManager::Run run = registry()->JoinRun(ZarnDevCancelType_Login);
  const ZarnDevTaskManager::Run logout = registry()->JoinRun(ZarnDevCancelType_Logout);
  EXPECT_EQ(registry()->JoinRun(ZarnDevCancelType_Login), run);
  Tracked request(&journal_, "request");
  std::promise<void> inside;
  std::thread step([&] {
    const ZarnWorkGate::Pass pass(*run);
    inside.set_value();
    const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (IsOpen(run) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    registry()->SetCancel(ZarnDevCancelType_Login, request.p);
  });
  inside.get_future().wait();
  registry()->CancelRun(ZarnDevCancelType_Login);
  step.join();
  EXPECT_EQ(journal_, (std::vector<std::string>{"request"}));
  EXPECT_FALSE(IsOpen(run));
  EXPECT_TRUE(IsOpen(logout));
  const ZarnDevTaskManager::Run next = registry()->JoinRun(ZarnDevCancelType_Login);
  EXPECT_NE(next, run);
  EXPECT_TRUE(IsOpen(next));
}

// A cancel made from inside a report does not wait for a step of the run on another thread
// (which may be waiting for that report): it returns while the step runs, and the request that
// the step registers afterwards, with its run, is cancelled at once.
TEST_F(ZarnDevTaskManagerTest, CancelRunThatDoesNotWaitLeavesTheStepToCancelWhatItRegisters) {
  const ZarnDevTaskManager::Run run = registry()->JoinRun(ZarnDevCancelType_Login);
  Tracked request(&journal_, "request");
  std::promise<void> inside;
  std::promise<void> cancelled;
  std::thread step([&] {
    const ZarnWorkGate::Pass pass(*run);
    inside.set_value();
    cancelled.get_future().wait();
    registry()->SetCancel(ZarnDevCancelType_Login, request.p, run);
  });
  inside.get_future().wait();
  registry()->CancelRun(ZarnDevCancelType_Login, /*wait_for_others=*/false);
  EXPECT_FALSE(IsOpen(run));
  EXPECT_TRUE(journal_.empty());
  cancelled.set_value();
  step.join();
  EXPECT_EQ(journal_, (std::vector<std::string>{"request"}));
  EXPECT_EQ(request.p.state()->status(), qorv::promise_status::rejected);
}

// A report of the logout holds a pass of its run on another thread while a cancel from inside
// another report closes the run without waiting: the application's cancel that follows, of the
// kind or of all, still returns only once that report has ended.
TEST_F(ZarnDevTaskManagerTest, ACancelThatWaitsWaitsForTheRunsThatACancelBeforeDidNotWaitFor) {
  struct Case {
    ZarnDevCancelType in_report;
    ZarnDevCancelType waiting;
  };
  const Case kCases[] = {{ZarnDevCancelType_Logout, ZarnDevCancelType_Logout},
                         {ZarnDevCancelType_All, ZarnDevCancelType_Logout},
                         {ZarnDevCancelType_Logout, ZarnDevCancelType_All},
                         {ZarnDevCancelType_All, ZarnDevCancelType_All}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::to_string(c.in_report) + " then " + std::to_string(c.waiting));
    const ZarnDevTaskManager::Run run = registry()->JoinRun(ZarnDevCancelType_Logout);
    std::mutex mutex;
    std::vector<std::string> order;
    const auto note = [&](const char* what) {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(what);
    };
    std::promise<void> inside;
    std::promise<void> release;
    std::thread report([&] {
      const ZarnWorkGate::Pass pass(*run);
      inside.set_value();
      release.get_future().wait();
      note("report ended");
    });
    inside.get_future().wait();
    registry()->CancelRun(c.in_report, /*wait_for_others=*/false);
    EXPECT_FALSE(IsOpen(run));
    std::future<void> cancelled = std::async(std::launch::async, [&] {
      registry()->CancelRun(c.waiting);
      note("cancel returned");
    });
    // Time for a cancel that does not wait to return; one that waits is released below.
    cancelled.wait_for(std::chrono::milliseconds(200));
    release.set_value();
    cancelled.wait();
    report.join();
    EXPECT_EQ(order, (std::vector<std::string>{"report ended", "cancel returned"}));
  }
}

TEST_F(ZarnDevTaskManagerTest, CancelRunOfAllEndsEveryKind) {
  const ZarnDevTaskManager::Run login = registry()->JoinRun(ZarnDevCancelType_Login);
  const ZarnDevTaskManager::Run logout = registry()->JoinRun(ZarnDevCancelType_Logout);
  Tracked logout_request(&journal_, "logout");
  Tracked login_request(&journal_, "login");
  registry()->SetCancel(ZarnDevCancelType_Logout, logout_request.p);
  registry()->SetCancel(ZarnDevCancelType_Login, login_request.p);
  registry()->CancelRun(ZarnDevCancelType_All);
  EXPECT_EQ(journal_, (std::vector<std::string>{"login", "logout"}));
  EXPECT_FALSE(IsOpen(login));
  EXPECT_FALSE(IsOpen(logout));
}

}  // namespace
