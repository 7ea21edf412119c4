/*
 * Checks that the device request layer sends each of four typed requests with its own command id
 * and crypto algorithm, an empty cgi, zero timeout and flags 2, and that it fills the request's
 * base header from the account: uin, client version and device id. Without an account, the header
 * goes out as the caller built it. Each TypedCase pairs a sender with a parser that reads the
 * header back out of the captured body. DevLayer also plugs the device layer into the shared
 * RequestLayerContract typed suite.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/request_layer_contract.h"
#include "tests/support/scratch_dev_account.h"
#include "zarn_network/fake_service.h"
#include "zarndev/zarn_dev_cgi/dev_cgi_base.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::kDeviceId;

class CgiBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // FakeService is a process-wide singleton, so without this reset, answers and requests left by
    // earlier tests would show up in Requests().
    FakeService::Instance().Reset();
    // The largest 64-bit value as text, so a header uin of 18446744073709551615 can only have come
    // from the account, and the full 64-bit range must survive the account's parsing.
    account_->Set(kZarnDevKeyZarnUin, "18446744073709551615");
  }
  FakeService& service() { return FakeService::Instance(); }

  zarn_test::ScratchDevAccount account_;
  ZarnDevNetwork network_;
};

// One typed request: how to send it and how to read back the header it went out with.
struct TypedCase {
  const char* name;
  unsigned int cmdid;
  unsigned int crypto_algo;
  // Returns the request layer's promise; the tests ignore it and inspect what the fake service
  // captured instead.
  std::function<qorv::promise(ZarnDevNetwork*, ZarnDevAccount*)> send;
  // Parses the body back into the same message type; a failed parse is reported through
  // EXPECT_TRUE and the default header is still returned.
  std::function<zarndev::BaseRequest(const std::string&)> header;
};

template <typename T>
TypedCase Typed(const char* name, unsigned int cmdid, unsigned int crypto_algo) {
  return TypedCase{name, cmdid, crypto_algo,
                   [](ZarnDevNetwork* network, ZarnDevAccount* account) {
                     T request;
                     // The unit's own uin, which the account overwrites when one is given; the
                     // no-account test expects exactly this 5.
                     request.mutable_baserequest()->set_uin(5);
                     return ZarnDevSendRequestAsync(network, account, request);
                   },
                   [](const std::string& body) {
                     T request;
                     EXPECT_TRUE(request.ParseFromString(body));
                     return request.baserequest();
                   }};
}

// Order matters: the no-account test picks the logout case by index 3. Each name is the message
// type name the send log line prints.
const TypedCase kTypedCases[] = {
    Typed<zarndev::ZarnDevAutoAuthRequest>("zarndev::ZarnDevAutoAuthRequest", 3022, 3),
    Typed<zarndev::ZarnDevManualAuthRequest>("zarndev::ZarnDevManualAuthRequest", 3474, 2),
    Typed<zarndev::ZarnDevBindIotDeviceRequest>("zarndev::ZarnDevBindIotDeviceRequest", 3081, 2),
    Typed<zarndev::ZarnDevLogoutRequest>("zarndev::ZarnDevLogoutRequest", 3454, 1),
};

TEST_F(CgiBaseTest, TypedRequestsGoOutWithTheirConstantsAndTheAccountsHeader) {
  zarn_test::CaptureAppender capture(1);
  for (const auto& c : kTypedCases) {
    // Cleared per case so Requests("") holds only this case's single request.
    service().Reset();
    // A silent answer for this command id, so only what went out is examined.
    service().AnswerCmdid("", c.cmdid, FakeReply::Silence());
    c.send(&network_, account_.get());
    // Read right after the send with no wait, so the test relies on the request being recorded by
    // the time the send call returns.
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u) << c.name;
    const auto& r = requests[0];
    EXPECT_EQ(r.cmdid, c.cmdid);
    EXPECT_EQ(r.cgi, "");
    EXPECT_EQ(r.crypto_algo, c.crypto_algo);
    EXPECT_EQ(r.timeout, 0u);
    EXPECT_EQ(r.flags, 2u);
    const zarndev::BaseRequest header = c.header(r.body);
    EXPECT_EQ(header.uin(), 18446744073709551615ull) << c.name;
    EXPECT_EQ(header.clientversion(), 637927424) << c.name;
    EXPECT_EQ(header.deviceid(), kDeviceId) << c.name;
    // Matching the task id and body length ties the log line to this exact request and not to an
    // earlier case.
    EXPECT_TRUE(capture.contains("ZarnDevSendRequest: cgi = " + std::string(c.name) +
                                 ", taskid = " + std::to_string(r.taskid) +
                                 ", reqbody_len = " + std::to_string(r.body.size())))
        << c.name;
  }
}

// With a null account the header keeps the uin 5 from Typed and gains neither device id nor client
// version, so those fields come only from the account path.
TEST_F(CgiBaseTest, WithoutAnAccountTheHeaderGoesOutAsTheUnitFilledIt) {
  service().AnswerCmdid("", 3454, FakeReply::Silence());
  kTypedCases[3].send(&network_, nullptr);
  const auto requests = service().Requests("");
  ASSERT_EQ(requests.size(), 1u);
  const zarndev::BaseRequest header = kTypedCases[3].header(requests[0].body);
  EXPECT_EQ(header.uin(), 5u);
  EXPECT_FALSE(header.has_deviceid());
  EXPECT_FALSE(header.has_clientversion());
}

// The device layer in the contract both halves' request layers keep, with its logout as the
// typed request.
struct DevLayer {
  using Network = ZarnDevNetwork;
  using AppRequest = ZarnDevRequest;
  using AppResponse = ZarnDevResponse;
  using Response = zarndev::ZarnDevLogoutResponse;
  static constexpr const char* kAppId = "";
  static constexpr unsigned int kCmdid = zarn_test::kLogoutCmdid;
  static constexpr int kNotSent = kZarnDevErrNotSent;
  static constexpr std::optional<int> kAppNotSent = std::nullopt;
  static constexpr const char* kSendName = "ZarnDevSendRequest";
  static constexpr const char* kSendAppName = "ZarnDevSendAppRequest";
  static constexpr const char* kCancelName = "ZarnDevCancelRequest";
  static constexpr const char* kSource = "zarn_dev_cgi/cgi_base";
  // Each contract test gets a network of its own.
  static std::unique_ptr<Network> Make() { return std::make_unique<ZarnDevNetwork>(); }
  static qorv::promise Send(Network* network) {
    zarndev::ZarnDevLogoutRequest request;
    // Sent with a null account, so the header goes out as the default-built request left it.
    return ZarnDevSendRequestAsync(network, nullptr, request);
  }
  static qorv::promise SendApp(Network* network, const AppRequest& request, unsigned int* taskid) {
    return ZarnDevSendAppRequestAsync(network, request, taskid);
  }
  static std::string Reply(int ret) { return zarn_test::LogoutReply(ret); }
};

}  // namespace

namespace zarn_test {
// Runs every test of the shared contract against the device layer under the Dev prefix.
INSTANTIATE_TYPED_TEST_SUITE_P(Dev, RequestLayerContract, DevLayer);
}  // namespace zarn_test
