/*
 * Tests the logout call. Its request body holds nothing but the base header, filled from the
 * account. The promise resolves with the reply's ret code, with the transport error, or with 1 for
 * an unreadable reply. A cancelled logout drops its task and never runs its watcher, and a cancel
 * racing the reply must not deadlock. The fixture resets the shared fake service before each test.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_logout.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "tests/support/capture_appender.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/promise_result.h"
#include "tests/support/scratch_dev_account.h"
#include "zarn_dev.pb.h"
#include "zarn_network/fake_service.h"
#include "zarndev/zarn_dev_transport/zarn_dev_manager.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::LogoutReply;

class ZarnDevLogoutTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeService::Instance().Reset(); }
  FakeService& service() { return FakeService::Instance(); }

  zarn_test::ScratchDevAccount account_;
  ZarnDevNetwork network_;
};

TEST_F(ZarnDevLogoutTest, RequestCarriesOnlyTheHeaderFromTheAccount) {
  struct Case {
    const char* uin;
    std::uint64_t sent;
  };
  // An empty uin text goes out as 0.
  const Case cases[] = {{"", 0}, {"4242", 4242}};
  for (const auto& c : cases) {
    service().Reset();
    service().AnswerCmdid("", 3454, FakeReply::Silence());
    account_->Set(kZarnDevKeyZarnUin, c.uin);
    ZarnDevLogoutAsync(&network_, account_.get());
    // Waits until the request reaches the fake service before reading it.
    ASSERT_TRUE(service().WaitForRequests(1));
    zarndev::ZarnDevLogoutRequest sent;
    ASSERT_TRUE(sent.ParseFromString(service().Requests("")[0].body));
    EXPECT_EQ(sent.baserequest().uin(), c.sent);
    EXPECT_EQ(sent.baserequest().deviceid(), zarn_test::kDeviceId);
    EXPECT_EQ(sent.baserequest().clientversion(), 637927424);
    zarndev::ZarnDevLogoutRequest header_only;
    *header_only.mutable_baserequest() = sent.baserequest();
    // Equal bytes with a header-only message prove that the body carries no other field.
    EXPECT_EQ(sent.SerializeAsString(), header_only.SerializeAsString());
  }
}

TEST_F(ZarnDevLogoutTest, ResolvesWithTheCodeOfTheReply) {
  struct Case {
    FakeReply reply;
    int code;
    bool logs_ret;
  };
  // An empty body still resolves with 0 and logs a ret line; a transport error resolves with -8
  // and an unreadable reply with 1, neither logging a ret line.
  const Case cases[] = {
      {FakeReply::Response(LogoutReply(0)), 0, true},
      {FakeReply::Response(LogoutReply(-1, "server says no")), -1, true},
      {FakeReply::Response(""), 0, true},
      {FakeReply::Error(-8), -8, false},
      {FakeReply::Garbage(), 1, false},
  };
  for (const auto& c : cases) {
    zarn_test::CaptureAppender capture(1);
    service().AnswerCmdid("", 3454, c.reply);
    zarn_test::PromiseResult<int> result;
    result.Watch(ZarnDevLogoutAsync(&network_, account_.get()));
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<0>(*got), c.code);
    EXPECT_TRUE(capture.contains("get resp: error = "));
    bool ret_line = false;
    // Looks for a line that starts with "ret = ".
    for (const auto& m : capture.messages()) ret_line |= m.rfind("ret = ", 0) == 0;
    EXPECT_EQ(ret_line, c.logs_ret);
    if (c.code == -1) {
      EXPECT_TRUE(capture.contains("ret = -1, errmsg = server says no"));
    }
  }
}

TEST_F(ZarnDevLogoutTest, CancelledLogoutResolvesNothingAndDropsTheTask) {
  service().AnswerCmdid("", 3454, FakeReply::Response(LogoutReply(0)).Held());
  zarn_test::PromiseResult<int> result;
  qorv::promise p = ZarnDevLogoutAsync(&network_, account_.get());
  result.Watch(p);
  ASSERT_TRUE(service().WaitForRequests(1));
  p.cancel();
  // The cancel must reach the service as exactly one task cancel.
  EXPECT_EQ(service().Calls(zarn_network::FakeCall::Op::kCancelTask).size(), 1u);
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  // Both executors are drained, so any handler the released reply could trigger has run before
  // runs() is checked.
  qorv::get_default_executor()->get_looper()->wait_idle();
  get_dev_executor()->get_looper()->wait_idle();
  EXPECT_EQ(result.runs(), 0);
  EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
}

// A cancel and the reply handler that meet must not wait for each other: the cancel holds the
// logout's promise while the handler, inside the request layer's promise, resolves it.
TEST_F(ZarnDevLogoutTest, CancelRacingTheReplyNeverDeadlocks) {
  service().AnswerCmdid("", 3454, FakeReply::Response(LogoutReply(0)));
  // Repeated to vary the timing between the cancel and the reply.
  for (int round = 0; round < 100; ++round) {
    zarn_test::PromiseResult<int> result;
    qorv::promise p = ZarnDevLogoutAsync(&network_, account_.get());
    result.Watch(p);
    std::thread canceller([&p] { p.cancel(); });
    canceller.join();
    ASSERT_TRUE(service().WaitIdle());
    qorv::get_default_executor()->get_looper()->wait_idle();
    get_dev_executor()->get_looper()->wait_idle();
    // Either the cancel won and the watcher never ran, or the reply resolved it once; a deadlock
    // would hang the join instead.
    EXPECT_LE(result.runs(), 1);
  }
}

}  // namespace
