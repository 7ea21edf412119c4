/*
 * Checks that a `ReplyGuard` lets only the first of `Answer` and `Cancel` take effect, and that a
 * cancel meeting a handler already running waits for it to finish. It also checks that
 * `cancel_inner_on_cancel` turns a cancel of the outer promise into a cancel of the inner request
 * only while no reply was handled, without keeping the inner promise alive.
 */
#include "common/reply_guard.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include "tests/support/inner_request.h"
#include "tests/support/thread_sleep.h"
#include "zarndev/qorv/promise"

namespace {

TEST(ReplyGuardTest, AHandlerThatBeganFinishesBeforeTheCancelReturns) {
  // Twenty rounds vary how the two threads interleave.
  for (int round = 0; round < 20; ++round) {
    zarn_common::ReplyGuard guard;
    std::atomic<bool> began{false};
    std::atomic<bool> finished{false};
    std::promise<pid_t> cancelling;
    std::thread handler([&] {
      guard.Answer([&] {
        began = true;
        // The cancel overtakes the handler: it waits for the guard once its thread sleeps.
        zarn_test::WaitUntilAsleep(cancelling.get_future().get(), zarn_test::LockIn(guard));
        finished = true;
      });
    });
    while (!began.load()) std::this_thread::yield();
    // The id is handed over only after the handler began, so the handler goes on only once this
    // thread is asleep in the guard's lock, which forces `Cancel` to meet a handler still running.
    cancelling.set_value(zarn_test::CurrentThreadId());
    const bool cancelled = guard.Cancel();
    // Read before the join, so a true value shows that `Cancel` itself waited for the handler.
    const bool finished_at_return = finished.load();
    handler.join();
    EXPECT_FALSE(cancelled);  // answered: no network task left to cancel
    EXPECT_TRUE(finished_at_return);
  }
}

TEST(ReplyGuardTest, OnlyTheFirstOfAnswerAndCancelTakesEffect) {
  struct Case {
    const char* name;
    bool cancel_first;
    bool answered;   // what `answer` returns
    bool ran;        // whether the handler ran
    bool cancelled;  // what `cancel` returns
  };
  const Case cases[] = {
      {"cancel, then a reply", true, false, false, true},
      {"a reply, then cancel", false, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_common::ReplyGuard guard;
    bool ran = false;
    bool answered = false;
    bool cancelled = false;
    // The second call in each order meets a guard already taken and has no effect.
    if (c.cancel_first) cancelled = guard.Cancel();
    answered = guard.Answer([&] { ran = true; });
    if (!c.cancel_first) cancelled = guard.Cancel();
    EXPECT_EQ(answered, c.answered);
    EXPECT_EQ(ran, c.ran);
    EXPECT_EQ(cancelled, c.cancelled);
  }
}

using Inner = zarn_test::InnerRequest;

TEST(ReplyGuardTest, CancellingTheUnitCancelsTheInnerRequestOnlyWhileNoReplyWasHandled) {
  struct Case {
    const char* name;
    bool answer_first;
    int network_cancels;
  };
  const Case cases[] = {{"no reply yet", false, 1}, {"reply handled", true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Inner inner;
    auto guard = std::make_shared<zarn_common::ReplyGuard>();
    qorv::promise outer = qorv::make_promise(
        [&](qorv::deferred d) { zarn_common::cancel_inner_on_cancel(d, guard, inner.promise); });
    if (c.answer_first) guard->Answer([] {});
    // With a reply handled, the inner promise stays pending and no network cancel is made;
    // otherwise exactly one is made and the inner promise is rejected.
    outer.cancel();
    EXPECT_EQ(inner.network_cancels.load(), c.network_cancels);
    EXPECT_EQ(inner.promise.state()->status(),
              c.answer_first ? qorv::promise_status::pending : qorv::promise_status::rejected);
    EXPECT_EQ(outer.state()->status(), qorv::promise_status::rejected);
  }
}

TEST(ReplyGuardTest, TheHookNeitherKeepsTheInnerPromiseAliveNorNeedsIt) {
  auto guard = std::make_shared<zarn_common::ReplyGuard>();
  qorv::promise outer;
  std::weak_ptr<qorv::promise_base> weak_inner;
  {
    Inner inner;
    weak_inner = inner.promise.state();
    outer = qorv::make_promise(
        [&](qorv::deferred d) { zarn_common::cancel_inner_on_cancel(d, guard, inner.promise); });
  }
  // The inner request is gone before the cancel, so an expired pointer shows the hook held no
  // strong reference to it, and the cancel below must still reject the outer promise.
  EXPECT_TRUE(weak_inner.expired());
  outer.cancel();
  EXPECT_EQ(outer.state()->status(), qorv::promise_status::rejected);
}

}  // namespace
