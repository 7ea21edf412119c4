/*
 * Tests the IM login call against the fake network service. Each test sets how the fake answers
 * the auth cmdid, runs ZarnImLoginAsync with the fixture's network and account, and then checks
 * three things: the request bodies the fake recorded, the uin and id keys in the account, and the
 * UpdateSession calls. SetUp stores the device id in the account before any test sends. AuthReply
 * builds server replies and can leave out the session or account part. TearDown uninitialises
 * ImManager so that no state from the manager carries into the next test.
 */
#include "zarnim/zarn_im_cgi/cgi_im_auth.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_replies.h"
#include "tests/support/im_request_fixture.h"
#include "tests/support/promise_result.h"
#include "tests/support/random_fault.h"
#include "tests/support/reply_log.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_logic/im_manager.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr const char* kAuthAppId = zarn_test::kImUnitAppId;
using zarn_test::kImAuthCmdid;
// The device id is 32 identical non-printable bytes. It is stored base64-encoded, the request must
// carry the raw bytes, and the log must never show them.
const std::string kDeviceId(32, '\x07');

// The defaults give a full successful reply with both the session and the account part. Clearing
// auth makes a reply that has a code but no session.
struct Sections {
  bool auth = true;
  bool new_session_type = false;
  bool acct = true;
};

// errmsg is empty only for ret 0, so the log line "ret = 0, errmsg = " ends there. The uin
// 0x1234567890 is stored in the account in decimal, as "78187493520".
std::string AuthReply(int ret, Sections sections = {}) {
  zarn::ImAuthResponse response;
  response.mutable_baseresp()->set_ret(ret);
  response.mutable_baseresp()->set_errmsg(ret == 0 ? "" : "refused");
  if (sections.auth) {
    zarn::ImAuthSectResponse* auth = response.mutable_authsectresp();
    auth->set_clientsessionkey("client-key");
    auth->set_svrsessionkey("server-key");
    auth->set_uin(0x1234567890ULL);
    auth->set_sessiontype(7);
    auth->set_sessionversion(9);
    if (sections.new_session_type) auth->set_newsessiontype("new-type");
  }
  if (sections.acct) response.mutable_acctsectresp()->set_zarnimid("im-id-1");
  return response.SerializeAsString();
}

class ImLoginTest : public zarn_test::ImRequestTest {
 protected:
  void SetUp() override {
    ImRequestTest::SetUp();
    // The device id is written while the Commiter is in scope, and that scope ends inside SetUp,
    // so the value is there before any login reads it.
    ImAccount::Commiter commiter(&account_);
    account_.Set(kImKeyDeviceid, qorv::base64_encode(kDeviceId));
  }
  void TearDown() override { ImManager::Instance()->Uninit(); }

  ImAuthParams Params() {
    ImAuthParams params;
    params.set_appid(kAuthAppId);
    return params;
  }
  // An empty optional means the promise never settled while Wait was waiting.
  std::optional<std::tuple<int>> Login() {
    zarn_test::PromiseResult<int> result;
    result.Watch(ZarnImLoginAsync(&network_, &account_, Params()));
    return result.Wait();
  }
  std::vector<FakeCall> Sessions() { return service().Calls(FakeCall::Op::kUpdateSession); }
};

TEST_F(ImLoginTest, RequestCarriesTheAppIdAFreshKeyAndTheStoredDeviceId) {
  service().AnswerCmdid(kAuthAppId, kImAuthCmdid, FakeReply::Silence());
  ZarnImLoginAsync(&network_, &account_, Params());
  // A second login with the same account lets the test compare the two random keys and check that
  // the device id is sent both times.
  ZarnImLoginAsync(&network_, &account_, Params());
  const auto requests = service().Requests(kAuthAppId);
  ASSERT_EQ(requests.size(), 2u);
  zarn::ImAuthRequest first;
  zarn::ImAuthRequest second;
  ASSERT_TRUE(first.ParseFromString(requests[0].body));
  ASSERT_TRUE(second.ParseFromString(requests[1].body));
  EXPECT_EQ(requests[0].cgi, "/zarn/zarnapp/im/zarnappim_auth");
  EXPECT_EQ(requests[0].crypto_algo, 2u);
  EXPECT_EQ(first.appid(), kAuthAppId);
  EXPECT_EQ(first.deviceid(), kDeviceId);
  EXPECT_EQ(second.deviceid(), kDeviceId);
  EXPECT_EQ(first.gensessionkeyclientrdmkey().size(), 32u);
  // Each login draws its own 32-byte client key, so two sends must never share one.
  EXPECT_NE(first.gensessionkeyclientrdmkey(), second.gensessionkeyclientrdmkey());
}

TEST_F(ImLoginTest, SuccessStoresUinAndIdAndInstallsOneSessionKind) {
  struct Case {
    const char* name;
    bool new_session_type;
  };
  for (const Case& c : {Case{"session type", false}, Case{"new session type", true}}) {
    SCOPED_TRACE(c.name);
    // The reset clears earlier cases, so Sessions() sees only the UpdateSession of this login.
    service().Reset();
    Sections sections;
    sections.new_session_type = c.new_session_type;
    service().AnswerCmdid(kAuthAppId, kImAuthCmdid, FakeReply::Response(AuthReply(0, sections)));
    zarn_test::CaptureAppender capture(1);
    const auto got = Login();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<0>(*got), 0);
    EXPECT_EQ(account_.Get(kImKeyZarnImUin), "78187493520");
    EXPECT_EQ(account_.Get(kImKeyZarnImId), "im-id-1");
    const auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].kind, 3);
    zarn::AppSessionInfo session;
    ASSERT_TRUE(session.ParseFromString(sessions[0].bytes));
    EXPECT_EQ(session.clientsessionkey(), "client-key");
    EXPECT_EQ(session.serversessionkey(), "server-key");
    EXPECT_FALSE(session.has_autoauthenckey());
    EXPECT_EQ(session.uin(), 0x1234567890ULL);
    EXPECT_EQ(session.sessionversion(), 9u);
    EXPECT_EQ(session.has_newsessiontype(), c.new_session_type);
    // The session carries exactly one kind of type. It carries newsessiontype when the reply has
    // one, and the plain sessiontype otherwise.
    EXPECT_EQ(session.has_sessiontype(), !c.new_session_type);
    zarn_test::ExpectReplyLogged(capture, 0, "ret = 0, errmsg = ");
    zarn_test::ExpectReplyLinesFrom(capture, "zarn_im_cgi/cgi_im_auth");
    EXPECT_TRUE(capture.contains("set_session_type(7) set_session_version(9)"));
    // The session keys and the device id stay out of the log.
    EXPECT_FALSE(capture.contains("client-key"));
    EXPECT_FALSE(capture.contains("server-key"));
    EXPECT_FALSE(capture.contains(kDeviceId));
  }
}

TEST_F(ImLoginTest, FailuresStoreNothingAndInstallNoSession) {
  Sections no_session;
  no_session.auth = false;
  struct Case {
    const char* name;
    FakeReply reply;
    int code;
  };
  // An unreadable reply and a code-0 reply with no session part both end with code 1. Neither one
  // writes to the account.
  const Case cases[] = {
      {"server refuses", FakeReply::Response(AuthReply(-13)), -13},
      {"transport error", FakeReply::Error(-8), -8},
      {"unreadable", FakeReply::Garbage(), 1},
      {"no session part", FakeReply::Response(AuthReply(0, no_session)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    service().AnswerCmdid(kAuthAppId, kImAuthCmdid, c.reply);
    const auto got = Login();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<0>(*got), c.code);
    EXPECT_EQ(account_.Get(kImKeyZarnImUin), "");
    EXPECT_EQ(account_.Get(kImKeyZarnImId), "");
    EXPECT_TRUE(Sessions().empty());
  }
}

TEST_F(ImLoginTest, NoRandomKeySendsNothing) {
  // While this object is in scope, drawing the random key fails, so the login stops before
  // anything reaches the service.
  zarn_test::ScopedRandomFailure failure;
  const auto got = Login();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<0>(*got), kZarnImErrNoRandomKey);
  EXPECT_TRUE(service().Requests(kAuthAppId).empty());
}

// The login reads its device id from the account and stores its answer there: without one it
// does not go out.
TEST_F(ImLoginTest, WithoutAccountNothingIsSent) {
  service().AnswerCmdid(kAuthAppId, kImAuthCmdid, FakeReply::Response(AuthReply(0)));
  zarn_test::PromiseResult<int> result;
  result.Watch(ZarnImLoginAsync(&network_, nullptr, Params()));
  const auto got = result.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<0>(*got), kZarnImErrNoAccount);
  EXPECT_TRUE(service().Requests(kAuthAppId).empty());
  EXPECT_TRUE(Sessions().empty());
}

TEST_F(ImLoginTest, CancelledLoginWritesNothingAndDropsTheTask) {
  // Held keeps the reply back until ReleaseAllHeld, so the cancel lands while the task is still in
  // flight.
  service().AnswerCmdid(kAuthAppId, kImAuthCmdid, FakeReply::Response(AuthReply(0)).Held());
  zarn_test::PromiseResult<int> result;
  qorv::promise login = ZarnImLoginAsync(&network_, &account_, Params());
  result.Watch(login);
  ASSERT_TRUE(service().WaitForRequests(1));
  login.cancel();
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  // The reply is released only after the cancel. Then the fake, the default executor and the IM
  // executor are all drained, so any late continuation would have run before the checks.
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  qorv::get_default_executor()->get_looper()->wait_idle();
  get_im_executor()->get_looper()->wait_idle();
  EXPECT_EQ(result.runs(), 0);
  EXPECT_EQ(login.state()->status(), qorv::promise_status::rejected);
  EXPECT_EQ(account_.Get(kImKeyZarnImUin), "");
  EXPECT_TRUE(Sessions().empty());
}

}  // namespace
