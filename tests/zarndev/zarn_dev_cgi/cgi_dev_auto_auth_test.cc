/*
 * Tests the automatic-login unit: the request it builds from the account's saved uin and base64
 * autoauth key, and the log line its success writes. The LoginUnitTest fixture supplies the app,
 * network, account and fake service. Each case's body is compared byte for byte with a message
 * built field by field. The unpredictable client random key is copied from what was actually sent.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_auto_auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/zarndev/zarn_dev_cgi/login_fixture.h"

namespace zarn_test {
namespace {

using zarn_network::FakeReply;

using ZarnAutoAuthTest = LoginUnitTest;

TEST_F(ZarnAutoAuthTest, RequestCarriesTheSavedUinAndKeyAndNothingElse) {
  struct Case {
    const char* name;
    const char* uin;
    std::uint64_t sent_uin;
    std::string key_text;
    std::string sent_key;
  };
  const Case cases[] = {
      {"saved key and uin", "4242", 4242, qorv::base64_encode(kSavedAutoAuthKey),
       kSavedAutoAuthKey},
      {"largest uin, no key", "18446744073709551615", 18446744073709551615ull, "", ""},
      {"unreadable uin and key", "abc", 0, "!!not base64!!", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh account file per case, so one case's uin and key cannot leak into the next.
    ResetAccount("dev_account.ini");
    account_->Set(kZarnDevKeyZarnUin, c.uin);
    account_->Set(kZarnDevKeyAutoauthKey, c.key_text);
    service().AnswerCmdid("", kAutoAuthCmdid, FakeReply::Silence());
    CaptureAppender capture(1);
    ZarnAutoAuthAsync(app_, &network_, account_.get());
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u);
    zarndev::ZarnDevAutoAuthRequest sent;
    ASSERT_TRUE(sent.ParseFromString(requests[0].body));
    const std::string key = sent.baseauthrequest().genskeyclirdmkey();
    // 16 bytes for this unit, against 32 for manual login and IoT binding.
    EXPECT_EQ(key.size(), 16u);
    // Every field of the table, present even when empty, and no other.
    zarndev::ZarnDevAutoAuthRequest want;
    want.mutable_baserequest()->set_uin(c.sent_uin);
    want.mutable_baserequest()->set_deviceid(kDeviceId);
    want.mutable_baserequest()->set_clientversion(637927424);
    want.mutable_baseauthrequest()->set_autoauthkey(c.sent_key);
    want.mutable_baseauthrequest()->set_genskeyclirdmkey(key);
    want.mutable_baseauthrequest()->set_language("zh_CN");
    // Comparing serialized bytes fails on any extra field and on any absent field, even an empty
    // one.
    EXPECT_EQ(requests[0].body, want.SerializeAsString());
    EXPECT_TRUE(sent.baseauthrequest().has_autoauthkey());
    // The logged size is that of the decoded key: 16 for the first case and 0 for the other two.
    EXPECT_TRUE(capture.contains("autoauthkey baseAuthRequest->autoauthkey().size() = " +
                                 std::to_string(c.sent_key.size())));
  }
}

TEST_F(ZarnAutoAuthTest, SuccessLogsTheZarnIdWithTheUinAndLeavesTheSerialNumberEmpty) {
  const LoginReplyParts parts = SampleLoginParts();
  service().AnswerCmdid("", kAutoAuthCmdid,
                        FakeReply::Response(LoginReply(kAutoAuthCmdid, 0, &parts)));
  CaptureAppender capture(1);
  const auto outcome =
      WatchLogin<ZarnAutoAuthResponse>(ZarnAutoAuthAsync(app_, &network_, account_.get())).wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->zarn_sn, "");
  // The uin printed here comes from the reply's parts, not from the account's saved uin.
  EXPECT_TRUE(capture.contains("zarn_id = zid_lamp_01 uin=18446744073709551000"));
}

}  // namespace
}  // namespace zarn_test
