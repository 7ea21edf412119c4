#include "zarndev/zarn_dev_cgi/cgi_base.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "tests/support/capture_appender.h"
#include "tests/support/promise_result.h"
#include "tests/support/scratch_dev_account.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::kDeviceId;

class CgiBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeService::Instance().Reset();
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
  std::function<qorv::promise(ZarnDevNetwork*, ZarnDevAccount*)> send;
  std::function<zarndev::BaseRequest(const std::string&)> header;
};

template <typename T>
TypedCase Typed(const char* name, unsigned int cmdid, unsigned int crypto_algo) {
  return TypedCase{name, cmdid, crypto_algo,
                   [](ZarnDevNetwork* network, ZarnDevAccount* account) {
                     T request;
                     request.mutable_baserequest()->set_uin(5);
                     return ZarnDevSendRequestAsync(network, account, request);
                   },
                   [](const std::string& body) {
                     T request;
                     EXPECT_TRUE(request.ParseFromString(body));
                     return request.baserequest();
                   }};
}

const TypedCase kTypedCases[] = {
    Typed<zarndev::ZarnDevAutoAuthRequest>("zarndev::ZarnDevAutoAuthRequest", 3022, 3),
    Typed<zarndev::ZarnDevManualAuthRequest>("zarndev::ZarnDevManualAuthRequest", 3474, 2),
    Typed<zarndev::ZarnDevBindIotDeviceRequest>("zarndev::ZarnDevBindIotDeviceRequest", 3081, 2),
    Typed<zarndev::ZarnDevLogoutRequest>("zarndev::ZarnDevLogoutRequest", 3454, 1),
};

TEST_F(CgiBaseTest, TypedRequestsGoOutWithTheirConstantsAndTheAccountsHeader) {
  zarn_test::CaptureAppender capture(1);
  for (const auto& c : kTypedCases) {
    service().Reset();
    service().AnswerCmdid("", c.cmdid, FakeReply::Silence());
    c.send(&network_, account_.get());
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
    EXPECT_TRUE(capture.contains("ZarnDevSendRequest: cgi = " + std::string(c.name) +
                                 ", taskid = " + std::to_string(r.taskid) +
                                 ", reqbody_len = " + std::to_string(r.body.size())))
        << c.name;
  }
}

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

TEST_F(CgiBaseTest, ReplyBecomesResponseAndCodeOfTheTable) {
  zarndev::ZarnDevLogoutResponse valid;
  valid.mutable_baseresponse()->set_ret(-1);
  valid.mutable_baseresponse()->set_errmsg("refused");
  struct Case {
    FakeReply reply;
    bool has_response;
    int code;
  };
  const Case cases[] = {
      {FakeReply::Response(valid.SerializeAsString()), true, 0},
      {FakeReply::Response(""), true, 0},
      {FakeReply::Error(-5), false, -5},
      {FakeReply::Garbage(), false, 1},
      {FakeReply::Response(valid.SerializeAsString()).Early(), true, 0},
  };
  for (const auto& c : cases) {
    service().AnswerCmdid("", 3454, c.reply);
    zarndev::ZarnDevLogoutRequest request;
    zarn_test::PromiseResult<std::shared_ptr<zarndev::ZarnDevLogoutResponse>, int> result;
    result.Watch(ZarnDevSendRequestAsync(&network_, account_.get(), request));
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<1>(*got), c.code);
    EXPECT_EQ(std::get<0>(*got) != nullptr, c.has_response);
    if (c.has_response && !c.reply.body.empty()) {
      EXPECT_EQ(std::get<0>(*got)->baseresponse().errmsg(), "refused");
    }
  }
}

TEST_F(CgiBaseTest, CancellingDropsTheNetworkTaskAndNoContinuationRuns) {
  zarn_test::CaptureAppender capture(1);
  service().AnswerCmdid("", 3454, FakeReply::Response("").Held());
  zarndev::ZarnDevLogoutRequest request;
  zarn_test::PromiseResult<std::shared_ptr<zarndev::ZarnDevLogoutResponse>, int> result;
  qorv::promise p = ZarnDevSendRequestAsync(&network_, account_.get(), request);
  result.Watch(p);
  const auto requests = service().Requests("");
  ASSERT_EQ(requests.size(), 1u);
  p.cancel();
  const auto cancels = service().Calls(zarn_network::FakeCall::Op::kCancelTask);
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].ids, std::vector<unsigned int>{requests[0].taskid});
  EXPECT_TRUE(
      capture.contains("ZarnDevCancelRequest: taskid = " + std::to_string(requests[0].taskid)));
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  qorv::get_default_executor()->get_looper()->wait_idle();
  EXPECT_EQ(result.runs(), 0);
  EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
}

TEST_F(CgiBaseTest, AppRequestsCarryTheApplicationsRequestAndReturnTheBytesUnparsed) {
  zarn_test::CaptureAppender capture(1);
  ZarnDevRequest request;
  request.set_cmdid(777);
  request.set_url("/app/path");
  request.set_crypto_algo(4);
  request.set_nettype(9);
  request.set_body(std::string("\x01\x02\0", 3));
  struct Case {
    FakeReply reply;
    bool has_response;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {FakeReply::Garbage(), true, 0, FakeReply::Garbage().data()},
      {FakeReply::Response(""), true, 0, ""},
      {FakeReply::Error(-3), false, -3, ""},
  };
  for (const auto& c : cases) {
    service().Reset();
    service().AnswerCgi("", "/app/path", c.reply);
    unsigned int taskid = 0;
    zarn_test::PromiseResult<std::shared_ptr<ZarnDevResponse>, int> result;
    result.Watch(ZarnDevSendAppRequestAsync(&network_, request, &taskid));
    const auto requests = service().Requests("");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].taskid, taskid);
    EXPECT_EQ(requests[0].cmdid, 777u);
    EXPECT_EQ(requests[0].cgi, "/app/path");
    EXPECT_EQ(requests[0].crypto_algo, 4u);
    EXPECT_EQ(requests[0].body, request.body());
    EXPECT_EQ(requests[0].timeout, 0u);
    EXPECT_EQ(requests[0].flags, 2u);
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<1>(*got), c.code);
    ASSERT_EQ(std::get<0>(*got) != nullptr, c.has_response);
    if (c.has_response) {
      EXPECT_EQ(std::get<0>(*got)->body(), c.body);
    }
    EXPECT_TRUE(capture.contains("ZarnDevSendAppRequest: taskid = " + std::to_string(taskid) +
                                 ", req.cmdid() = 777, req.crypto_algo() = 4, "
                                 "req.body().size() = 3"));
  }
  // A null task-id pointer still sends.
  service().Reset();
  ZarnDevSendAppRequestAsync(&network_, request, nullptr);
  EXPECT_EQ(service().Requests("").size(), 1u);
}

// A typed request that cannot go out ends at once: nobody would ever answer it.
TEST_F(CgiBaseTest, ATypedRequestThatCannotBeSentResolvesAtOnceAsNotSent) {
  service().SetCreateFails(true);
  ZarnDevNetwork without_network_object;
  service().SetCreateFails(false);
  struct Case {
    const char* name;
    ZarnDevNetwork* network;
  };
  const Case cases[] = {{"no network object", &without_network_object}, {"no adapter", nullptr}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarndev::ZarnDevLogoutRequest request;
    zarn_test::PromiseResult<std::shared_ptr<zarndev::ZarnDevLogoutResponse>, int> result;
    result.Watch(ZarnDevSendRequestAsync(c.network, account_.get(), request));
    const auto values = result.Wait();
    ASSERT_TRUE(values.has_value());
    EXPECT_EQ(std::get<0>(*values), nullptr);
    EXPECT_EQ(std::get<1>(*values), kZarnDevErrNotSent);
  }
  EXPECT_TRUE(service().Requests().empty());
}

TEST_F(CgiBaseTest, WithoutAnAdapterNothingIsSentAndNothingCrashes) {
  unsigned int taskid = 99;
  ZarnDevSendAppRequestAsync(nullptr, ZarnDevRequest(), &taskid);
  EXPECT_EQ(taskid, 0u);
  zarndev::ZarnDevLogoutRequest request;
  ZarnDevSendRequestAsync(nullptr, account_.get(), request).cancel();
  EXPECT_TRUE(service().Requests().empty());
}

}  // namespace
