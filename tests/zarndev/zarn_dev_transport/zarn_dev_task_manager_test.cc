/*
 * Checks the task manager's registry of cancellable promises, kept one per cancel kind. SetCancel
 * rejects any promise already held for the kind and keeps the new one. AddCancel keeps the first
 * and ignores later ones. DoCancel rejects a kind's promise and forgets it, and DoCancelAll walks
 * the kinds in ascending order. Each test builds pending promises whose cancel hooks append to a
 * journal, so the journal shows which were cancelled and in what order.
 */
#include "zarndev/zarn_dev_transport/zarn_dev_task_manager.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qorv/executor.h"

namespace {

// A pending promise that records when its cancel hook runs.
struct Tracked {
  explicit Tracked(std::vector<std::string>* journal, std::string name)
      : p(qorv::make_promise([&](qorv::deferred d) {
          // The hook captures journal and name by value, because the constructor's parameters are
          // gone by the time a cancel runs.
          d.on_cancel([journal, name] { journal->push_back(name); });
          resolver = d;
        })) {}
  // Declared before p so that it is initialised first; declared after, its nullptr initialiser
  // would overwrite the deferred that p's initialiser stores here.
  qorv::deferred resolver{nullptr};
  qorv::promise p;
};

class ZarnDevTaskManagerTest : public ::testing::Test {
 protected:
  // Each test reaches the registry through the static Instance(), so registrations left at the end
  // of one test are cleared here rather than cancelled during a later one.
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
  // The promise is settled before it is registered, so the later cancel finds it resolved and must
  // neither reject it nor run its hook.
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
  // Login is registered second but cancelled first, so the order follows the kind's value and not
  // registration.
  EXPECT_EQ(journal_, (std::vector<std::string>{"login", "logout"}));
  registry()->DoCancelAll();
  EXPECT_EQ(journal_.size(), 2u);
}

}  // namespace
