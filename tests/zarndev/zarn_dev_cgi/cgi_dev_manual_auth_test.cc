/*
 * Tests the manual login unit against the fake service. Each test resets the fixture's account,
 * which holds uin 4242 and a saved automatic-login key, then sets the start parameters and answers
 * the manual-auth command. It then calls ZarnManualAuthAsync and inspects the result: the
 * serialized request byte for byte, the log lines and the key written back to the account file, or
 * the serial number that the call resolves with.
 */
#include "zarndev/zarn_dev_cgi/cgi_dev_manual_auth.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/zarndev/zarn_dev_cgi/login_fixture.h"

namespace zarn_test {
namespace {

using zarn_network::FakeReply;

using ZarnManualAuthTest = LoginUnitTest;

TEST_F(ZarnManualAuthTest, RequestCarriesTheSignatureBlockAndTheSavedKeyAndNothingElse) {
  // signature_text and key_text are what the start parameter and the account hold, base64 encoded;
  // signature and sent_key are the raw bytes the request must carry.
  struct Case {
    const char* name;
    std::int32_t product_id;
    std::int32_t auth_type;
    std::int32_t version;
    std::string signature_text;
    std::string signature;
    std::string key_text;
    std::string sent_key;
  };
  const Case cases[] = {
      {"signature and saved key", 1234, 2, 7, qorv::base64_encode(kSignature), kSignature,
       qorv::base64_encode(kSavedAutoAuthKey), kSavedAutoAuthKey},
      // Negative start values go out as their 32-bit two's complement; empty values stay
      // present.
      {"negative values, no signature, no key", -1, -2, -3, "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAccount("dev_account.ini");
    account_->Set(kZarnDevKeyAutoauthKey, c.key_text);
    param_.set_zarn_product_id(c.product_id);
    param_.set_device_auth_type(c.auth_type);
    param_.set_device_signature_version(c.version);
    param_.set_device_signature(c.signature_text);
    // Only the request that goes out matters here; no reply is awaited.
    service().AnswerCmdid("", kManualAuthCmdid, FakeReply::Silence());
    ZarnManualAuthAsync(app_, &network_, account_.get(), param_);
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u);
    zarndev::ZarnDevManualAuthRequest sent;
    ASSERT_TRUE(sent.ParseFromString(requests[0].body));
    // The client's random key differs on each run, so only its 32-byte size is checked; it is then
    // copied into the expected message so the whole body can still be compared.
    const std::string key = sent.baseauthrequest().genskeyclirdmkey();
    EXPECT_EQ(key.size(), 32u);
    zarndev::ZarnDevManualAuthRequest want;
    want.mutable_baserequest()->set_uin(4242);
    want.mutable_baserequest()->set_deviceid(kDeviceId);
    want.mutable_baserequest()->set_clientversion(637927424);
    want.mutable_baseauthrequest()->set_autoauthkey(c.sent_key);
    want.mutable_baseauthrequest()->set_genskeyclirdmkey(key);
    want.mutable_baseauthrequest()->set_language("zh_CN");
    zarndev::IotDeviceAuthInfo* info = want.mutable_iotauthinfo();
    info->set_signature(c.signature);
    // The casts give the 32-bit two's complement, so a version of -3 is expected as 4294967293.
    info->set_signkeyversion(static_cast<std::uint32_t>(c.version));
    info->set_iotdeviceid("SN-0001");
    info->set_iotproductid(static_cast<std::uint32_t>(c.product_id));
    info->set_iotdeviceauthtype(static_cast<std::uint32_t>(c.auth_type));
    info->set_signtimestamp(1700000000u);
    // Comparing whole serialized bodies shows that no field beyond these is set.
    EXPECT_EQ(requests[0].body, want.SerializeAsString());
    EXPECT_TRUE(sent.iotauthinfo().has_signature());
    EXPECT_TRUE(sent.baseauthrequest().has_autoauthkey());
  }
}

TEST_F(ZarnManualAuthTest, SuccessLogsTheZarnIdAndOnlyTheSizeOfTheNewKey) {
  struct Case {
    const char* name;
    std::string new_key;
  };
  const Case cases[] = {{"a new key", "next-auto-auth-key"}, {"an empty key", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetAccount("dev_account.ini");
    LoginReplyParts parts = SampleLoginParts();
    parts.auth.set_autoauthkey(c.new_key);
    service().AnswerCmdid("", kManualAuthCmdid,
                          FakeReply::Response(LoginReply(kManualAuthCmdid, 0, &parts)));
    CaptureAppender capture(1);
    const auto outcome = WatchLogin<ZarnManualAuthResponse>(
                             ZarnManualAuthAsync(app_, &network_, account_.get(), param_))
                             .wait();
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(outcome->zarn_sn, "SN-0001");
    bool id_line = false;
    // An exact match over the messages, so the zarn id line must be the whole message and not just
    // contain it.
    for (const auto& m : capture.messages()) id_line |= m == "zarn_id = zid_lamp_01";
    EXPECT_TRUE(id_line);
    EXPECT_TRUE(capture.contains("autoauthkey auth_resp.autoauthkey().size() = " +
                                 std::to_string(c.new_key.size())));
    // A fresh account object reads the file, so the new key must have been committed to disk as
    // base64, not only held in memory.
    EXPECT_EQ(ZarnDevAccount(AccountPath()).Get(kZarnDevKeyAutoauthKey),
              qorv::base64_encode(c.new_key));
  }
}

// The start parameters are read when the call is made: the caller may change them afterwards.
TEST_F(ZarnManualAuthTest, ResultKeepsTheSerialNumberOfTheCall) {
  const LoginReplyParts parts = SampleLoginParts();
  // Held keeps the reply back until ReleaseAllHeld, so the serial number changes while the login
  // is still in flight.
  service().AnswerCmdid("", kManualAuthCmdid,
                        FakeReply::Response(LoginReply(kManualAuthCmdid, 0, &parts)).Held());
  WatchedLogin login = WatchLogin<ZarnManualAuthResponse>(
      ZarnManualAuthAsync(app_, &network_, account_.get(), param_));
  param_.set_zarn_sn("SN-CHANGED");
  // The request must be out before the reply is released, or the release would find nothing held.
  ASSERT_TRUE(service().WaitForRequests(1));
  service().ReleaseAllHeld();
  const auto outcome = login.wait();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->zarn_sn, "SN-0001");
}

}  // namespace
}  // namespace zarn_test
