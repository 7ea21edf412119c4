/*
 * Tests the IoT-binding unit. Its request never carries an autoauth key, whatever the account
 * saved; it carries the start parameters' IoT auth info and a 32-byte client key. On success, its
 * own log lines and its Commiter scope traces all use the ZarnBindIot tag, and none of the
 * automatic login's lines appear. An export id that is empty is still handed over as a present
 * field.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_bind_iot.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/capture_appender.h"
#include "tests/zarndev/zarn_dev_cgi/login_fixture.h"

namespace zarn_test {
namespace {

using zarn_network::FakeReply;

using ZarnBindIotTest = LoginUnitTest;

TEST_F(ZarnBindIotTest, RequestCarriesNoAutoAuthKey) {
  // A real saved key and no key at all must produce the same body.
  const std::string saved_keys[] = {qorv::base64_encode(kSavedAutoAuthKey), ""};
  for (const auto& saved : saved_keys) {
    SCOPED_TRACE(saved);
    ResetAccount("dev_account.ini");
    account_->Set(kZarnDevKeyAutoauthKey, saved);
    service().AnswerCmdid("", kBindIotCmdid, FakeReply::Silence());
    CaptureAppender capture(1);
    ZarnBindIotAsync(app_, &network_, account_.get(), param_);
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u);
    zarndev::ZarnDevBindIotDeviceRequest sent;
    ASSERT_TRUE(sent.ParseFromString(requests[0].body));
    const std::string key = sent.genskeyclirdmkey();
    EXPECT_EQ(key.size(), 32u);
    zarndev::ZarnDevBindIotDeviceRequest want;
    // 4242 is the uin the fixture's account starts with; the IoT fields below mirror the fixture's
    // start parameters.
    want.mutable_baserequest()->set_uin(4242);
    want.mutable_baserequest()->set_deviceid(kDeviceId);
    want.mutable_baserequest()->set_clientversion(637927424);
    zarndev::IotDeviceAuthInfo* info = want.mutable_iotauthinfo();
    info->set_signature(kSignature);
    info->set_signkeyversion(7);
    info->set_iotdeviceid("SN-0001");
    info->set_iotproductid(1234);
    info->set_iotdeviceauthtype(2);
    info->set_signtimestamp(1700000000u);
    want.set_genskeyclirdmkey(key);
    want.set_language("zh_CN");
    EXPECT_EQ(requests[0].body, want.SerializeAsString());
    // Base64 text length, decoded length, key version.
    EXPECT_TRUE(capture.contains("req.signature() param 32 22, 7"));
  }
}

TEST_F(ZarnBindIotTest, SuccessLogsTheRepliesOwnUinAndExportIdUnderItsTag) {
  const LoginReplyParts parts = SampleLoginParts();
  service().AnswerCmdid("", kBindIotCmdid,
                        FakeReply::Response(LoginReply(kBindIotCmdid, 0, &parts)));
  // Every Commiter trace must carry the unit's tag, not just the lines the unit writes itself.
  CaptureAppender capture(0);
  const auto outcome =
      WatchLogin<ZarnBindIotResponse>(ZarnBindIotAsync(app_, &network_, account_.get(), param_))
          .wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->code, 0);
  EXPECT_EQ(outcome->zarn_sn, "SN-0001");
  // The traces of its Commiter scopes (the client key, the saved keys) too.
  std::size_t commiter_traces = 0;
  for (const auto& line : capture.lines()) {
    if (line.function != "Commiter" && line.function != "~Commiter") continue;
    ++commiter_traces;
    EXPECT_EQ(line.tag, "ZarnBindIot") << line.function;
  }
  EXPECT_GE(commiter_traces, 4u);
  const char* const own_lines[] = {"req.signature() param 32 22, 7", "get resp: error = 0",
                                   "ret = 0, errmsg = ", "uin = 31337", "exportid = export-77"};
  for (const char* text : own_lines) {
    bool found = false;
    for (const auto& line : capture.lines()) {
      // Exact match on the whole message, and every matching line must carry the tag.
      if (line.message != text) continue;
      found = true;
      EXPECT_EQ(line.tag, "ZarnBindIot") << text;
    }
    EXPECT_TRUE(found) << text;
  }
  for (const auto& m : capture.messages()) {
    // rfind(prefix, 0) == 0 is a starts-with test, so no line may begin like the automatic login's
    // zarn_id or autoauthkey lines.
    EXPECT_NE(m.rfind("zarn_id = ", 0), 0u) << m;
    EXPECT_NE(m.rfind("autoauthkey ", 0), 0u) << m;
  }
}

TEST_F(ZarnBindIotTest, EmptyExportIdIsHandedOverPresent) {
  const LoginReplyParts parts = SampleLoginParts();
  zarndev::ZarnDevBindIotDeviceResponse reply;
  reply.mutable_baseresponse()->set_ret(0);
  // Setting the field explicitly makes it present though empty; the handed-over session must keep
  // it present.
  reply.set_exportid("");
  *reply.mutable_authsectresponse() = parts.auth;
  *reply.mutable_acctsectresponse() = parts.acct;
  service().AnswerCmdid("", kBindIotCmdid, FakeReply::Response(reply.SerializeAsString()));
  ASSERT_TRUE(
      WatchLogin<ZarnBindIotResponse>(ZarnBindIotAsync(app_, &network_, account_.get(), param_))
          .wait()
          .has_value());
  const auto sessions = HandedOverSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_TRUE(sessions[0].has_exportid());
  EXPECT_EQ(sessions[0].exportid(), "");
  // The session's uin comes from the auth part of the reply.
  EXPECT_EQ(sessions[0].uin(), parts.auth.uin());
}

}  // namespace
}  // namespace zarn_test
