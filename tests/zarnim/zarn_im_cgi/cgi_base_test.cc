#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/im_replies.h"
#include "tests/support/promise_result.h"
#include "tests/support/request_layer_contract.h"
#include "tests/support/temp_dir.h"
#include "zarn_network/fake_service.h"
#include "zarnim/zarn_im_cgi/im_cgi_base.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's own annotations, which it exports without a header.
extern "C" void AnnotateIgnoreWritesBegin(const char* file, int line);
extern "C" void AnnotateIgnoreWritesEnd(const char* file, int line);
#endif

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kAppId[] = "app-cgi";

class ImCgiBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeService::Instance().Reset(); }
  FakeService& service() { return FakeService::Instance(); }
  // Lets the continuations that the replies queued on the default executor run.
  void Settle() {
    ASSERT_TRUE(service().WaitIdle());
    qorv::get_default_executor()->get_looper()->wait_idle();
  }

  ImNetwork network_{kAppId};
};

template <typename T, typename = void>
struct has_header : std::false_type {};
template <typename T>
struct has_header<T, std::void_t<decltype(std::declval<T&>().mutable_baserequest())>>
    : std::true_type {};

// A request of type T that serialises: the header, required in some requests, is present.
template <typename T>
T MakeRequest() {
  T request;
  if constexpr (has_header<T>::value) request.mutable_baserequest();
  return request;
}

// The IM layer in the contract both halves' request layers keep, with the profile fetch as the
// typed request.
struct ImLayer {
  using Network = ImNetwork;
  using AppRequest = ImAppRequest;
  using AppResponse = ImAppResponse;
  using Response = zarn::ImGetProfileResponse;
  static constexpr const char* kAppId = ::kAppId;
  static constexpr unsigned int kCmdid = zarn_test::kImProfileCmdid;
  static constexpr int kNotSent = kZarnImErrNotSent;
  static constexpr std::optional<int> kAppNotSent = kZarnImErrNotSent;
  static constexpr const char* kSendName = "ImSendRequest";
  static constexpr const char* kSendAppName = "ImSendAppRequest";
  static constexpr const char* kCancelName = "ImCancelRequest";
  static constexpr const char* kSource = "zarn_im_cgi/cgi_base";
  static std::unique_ptr<Network> Make() { return std::make_unique<ImNetwork>(kAppId); }
  static qorv::promise Send(Network* network) {
    return ImSendRequestAsync(network, MakeRequest<zarn::ImGetProfileRequest>());
  }
  static qorv::promise SendApp(Network* network, const AppRequest& request, unsigned int* taskid) {
    return ImSendAppRequestAsync(network, request, taskid);
  }
  static std::string Reply(int ret) { return zarn_test::ImProfileReply(ret); }
};

// One typed request: what it goes out with, and a send of it through the layer.
struct TypedCase {
  const char* name;
  unsigned int cmdid;
  const char* cgi;
  unsigned int crypto_algo;
  std::function<qorv::promise(ImNetwork*)> send;
};

template <typename Req, typename Resp>
TypedCase Typed(const char* name, unsigned int cmdid, const char* cgi, unsigned int crypto_algo) {
  static_assert(std::is_same_v<typename im_cgi_traits<Req>::RespType, Resp>);
  return TypedCase{name, cmdid, cgi, crypto_algo, [](ImNetwork* network) {
                     return ImSendRequestAsync(network, MakeRequest<Req>());
                   }};
}

const TypedCase kTypedCases[] = {
    Typed<zarn::ImAcceptFriendRequestRequest, zarn::ImAcceptFriendRequestResponse>(
        "zarn::ImAcceptFriendRequestRequest", 3336, "/zarn/zarnapp/im/zarnappimacceptfriendrequest",
        1),
    Typed<zarn::ImAuthRequest, zarn::ImAuthResponse>("zarn::ImAuthRequest", 3160,
                                                     "/zarn/zarnapp/im/zarnappim_auth", 2),
    Typed<zarn::CreateRoomRequest, zarn::CreateRoomResponse>(
        "zarn::CreateRoomRequest", 3258, "/zarn/zarnapp/im/zarnappim_createvoiproom", 1),
    Typed<zarn::ImGetImTicketRequest, zarn::ImGetImTicketResponse>(
        "zarn::ImGetImTicketRequest", 3489, "/zarn/zarnapp/im/zarnappim_getappimticket", 1),
    Typed<zarn::ImGetProfileRequest, zarn::ImGetProfileResponse>(
        "zarn::ImGetProfileRequest", 3200, "/zarn/zarnapp/im/zarnappim_getprofile", 1),
    Typed<zarn::ImGetPublicAccountQrCodeRequest, zarn::ImGetPublicAccountQrCodeResponse>(
        "zarn::ImGetPublicAccountQrCodeRequest", 3083,
        "/zarn/zarnapp/im/zarnappim_getpublicaccountqrcode", 1),
    Typed<zarn::ImInitRequest, zarn::ImInitResponse>("zarn::ImInitRequest", 3172,
                                                     "/zarn/zarnapp/im/zarnappiminit", 1),
    Typed<zarn::VoipInviteRequest, zarn::VoipInviteResponse>(
        "zarn::VoipInviteRequest", 3508, "/zarn/zarnapp/im/zarnappim_voipinvite", 1),
    Typed<zarn::JoinRoomRequest, zarn::JoinRoomRespesponse>(
        "zarn::JoinRoomRequest", 3078, "/zarn/zarnapp/im/zarnappim_joinvoiproom", 1),
    Typed<zarn::ImOplogRequest, zarn::ImOplogResponse>("zarn::ImOplogRequest", 3005,
                                                       "/zarn/zarnapp/im/zarnappimoplog", 1),
    Typed<zarn::ImRefreshHeadPicRequest, zarn::ImRefreshHeadPicResponse>(
        "zarn::ImRefreshHeadPicRequest", 3478, "/zarn/zarnapp/im/zarnappim_refreshheadpic", 1),
    Typed<zarn::SendIotCmdRequest, zarn::SendIotCmdResponse>(
        "zarn::SendIotCmdRequest", 3033, "/zarn/zarnapp/im/zarnappimsendiotcmd", 1),
    Typed<zarn::SendTextRequest, zarn::SendTextResponse>("zarn::SendTextRequest", 3111,
                                                         "/zarn/zarnapp/im/zarnappimsendtext", 1),
    Typed<zarn::ImSyncRequest, zarn::ImSyncResponse>("zarn::ImSyncRequest", 3135,
                                                     "/zarn/zarnapp/im/zarnappimsync", 1),
    Typed<zarn::ImUploadFileRequest, zarn::ImUploadFileResponse>(
        "zarn::ImUploadFileRequest", 3131, "/zarn/zarnapp/im/zarnappim_uploadfile", 1),
    Typed<zarn::VoipHangUpRequest, zarn::VoipHangUpResponse>(
        "zarn::VoipHangUpRequest", 3255, "/zarn/zarnapp/im/zarnappim_voiphangup", 1),
};

TEST_F(ImCgiBaseTest, TypedRequestsGoOutWithTheConstantsOfTheirType) {
  zarn_test::CaptureAppender capture(1);
  for (const auto& c : kTypedCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    capture.clear();
    service().AnswerOthers(kAppId,
                           [](const zarn_network::FakeRequest&) { return FakeReply::Silence(); });
    c.send(&network_);
    const auto requests = service().Requests(kAppId);
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.cmdid, c.cmdid);
    EXPECT_EQ(r.cgi, c.cgi);
    EXPECT_EQ(r.crypto_algo, c.crypto_algo);
    EXPECT_EQ(r.timeout, 0u);
    EXPECT_EQ(r.flags, 2u);
    EXPECT_TRUE(capture.contains("ImSendRequest: cgi = " + std::string(c.name) +
                                 ", taskid = " + std::to_string(r.taskid) +
                                 ", reqbody_len = " + std::to_string(r.body.size())));
  }
}

// Every request whose header carries the uin gets the account's, whatever the unit put there; 0
// without an account or a readable uin, and the request still goes out.
TEST_F(ImCgiBaseTest, TheAccountGivesTheUinOfTheHeader) {
  zarn_test::TempDir dir;
  ImAccount account(dir.file("im_account.ini"));
  struct Case {
    const char* name;
    const char* stored;  // null: no account
    std::uint64_t sent;
  };
  const Case cases[] = {
      {"stored uin", "18446744073709551615", ~0ull},
      {"unreadable uin", "not-a-number", 0},
      {"no account", nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    service().AnswerOthers(kAppId,
                           [](const zarn_network::FakeRequest&) { return FakeReply::Silence(); });
    if (c.stored != nullptr) account.Set(kImKeyZarnImUin, c.stored);
    zarn::ImOplogRequest request;
    request.mutable_baserequest()->set_uin(5);
    request.set_type(3);
    ImSendRequestAsync(&network_, c.stored != nullptr ? &account : nullptr, request);
    const auto requests = service().Requests(kAppId);
    ASSERT_EQ(requests.size(), 1u);
    zarn::ImOplogRequest sent;
    ASSERT_TRUE(sent.ParseFromString(requests[0].body));
    EXPECT_EQ(sent.baserequest().uin(), c.sent);
    EXPECT_EQ(sent.type(), 3u);
  }
}

// The voice-call responses keep `Ret` in a BaseResp under `Baseresponse`.
TEST_F(ImCgiBaseTest, TheVoiceCallResponsesRetIsTheCode) {
  zarn::JoinRoomRespesponse response;
  response.mutable_baseresponse()->set_ret(-9);
  service().AnswerCmdid(kAppId, 3078, FakeReply::Response(response.SerializeAsString()));
  zarn_test::PromiseResult<int, bool> unit;
  unit.Watch(zarn_test::TestUnitAsync<zarn::JoinRoomRespesponse>(
      ImSendRequestAsync(&network_, MakeRequest<zarn::JoinRoomRequest>())));
  const auto got = unit.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::make_tuple(-9, true));
}

TEST_F(ImCgiBaseTest, CancellingAfterTheReplyLeavesTheNetworkAlone) {
  service().AnswerCmdid(kAppId, 3200, FakeReply::Response(""));
  zarn_test::PromiseResult<int, bool> unit;
  qorv::promise p = zarn_test::TestUnitAsync<ImLayer::Response>(ImLayer::Send(&network_));
  unit.Watch(p);
  ASSERT_TRUE(unit.Wait().has_value());
  p.cancel();
  EXPECT_TRUE(service().Calls(FakeCall::Op::kCancelTask).empty());
  EXPECT_EQ(unit.runs(), 1);
}

// The reply is handled on the default executor while another thread cancels the unit: whoever
// wins, the unit settles once and nothing waits for ever.
TEST_F(ImCgiBaseTest, AReplyRacingACancelNeitherDeadlocksNorSettlesTwice) {
  service().AnswerCmdid(kAppId, 3200, FakeReply::Response(zarn_test::ImProfileReply(0)));
  for (int round = 0; round < 300; ++round) {
    zarn_test::PromiseResult<int, bool> unit;
    qorv::promise p = zarn_test::TestUnitAsync<ImLayer::Response>(ImLayer::Send(&network_));
    unit.Watch(p);
    std::thread canceller([p]() mutable { p.cancel(); });
    canceller.join();
    Settle();
    const bool was_resolved = p.state()->status() == qorv::promise_status::resolved;
    ASSERT_LE(unit.runs(), 1);
    EXPECT_EQ(unit.runs(), was_resolved ? 1 : 0) << "round " << round;
    if (!was_resolved) {
      EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected) << "round " << round;
    }
  }
}

// Fills `text` with `size` bytes. Under ThreadSanitizer the writes stay out of its shadow, which
// would otherwise take four times the text's size in memory, and minutes of a loaded machine, for
// a text past 2 GiB: no other thread touches the text, and the library reads its size alone, so
// nothing the sanitizer checks is lost.
void FillUnshadowed(std::string* text, std::size_t size) {
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
#endif
  text->assign(size, 'x');
#if defined(__SANITIZE_THREAD__)
  AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
#endif
}

// A message past the 2 GiB protobuf can encode serialises to nothing: it must not go out as an
// empty request of its type, answered as if it had been sent.
TEST_F(ImCgiBaseTest, ARequestTooLargeToSerialiseIsNotSent) {
  zarn_test::CaptureAppender capture(4);
  zarn::SendTextRequest request = MakeRequest<zarn::SendTextRequest>();
  FillUnshadowed(request.mutable_content(), (std::size_t{1} << 31) + 1);
  zarn_test::PromiseResult<std::shared_ptr<zarn::SendTextResponse>, int> result;
  result.Watch(ImSendRequestAsync(&network_, request));
  const auto got = result.Wait();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::make_tuple(nullptr, kZarnImErrNotSent));
  EXPECT_TRUE(capture.contains("cannot be serialised, nothing sent"));
  EXPECT_TRUE(service().Requests().empty());
}

}  // namespace

namespace zarn_test {
INSTANTIATE_TYPED_TEST_SUITE_P(Im, RequestLayerContract, ImLayer);
}  // namespace zarn_test
