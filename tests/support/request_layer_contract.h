#ifndef TESTS_SUPPORT_REQUEST_LAYER_CONTRACT_H_
#define TESTS_SUPPORT_REQUEST_LAYER_CONTRACT_H_

// What the request layers of both halves promise alike, as a typed test suite over the fake
// service. A half instantiates it with a description of its layer:
//   struct Layer {
//     using Network = ...;                     // its network adapter
//     using AppRequest = ...;                  // the application's raw request and response
//     using AppResponse = ...;
//     using Response = ...;                    // the response of the typed request `Send` sends
//     static constexpr const char* kAppId = ...;        // the id its network objects serve
//     static constexpr unsigned int kCmdid = ...;       // the typed request's command id
//     static constexpr int kNotSent = ...;              // a typed request not sent resolves so
//     static constexpr std::optional<int> kAppNotSent;  // a raw one; none: it is not answered
//     static constexpr const char* kSendName = ...;     // the entry functions its lines name
//     static constexpr const char* kSendAppName = ...;
//     static constexpr const char* kCancelName = ...;
//     static constexpr const char* kSource = ...;       // the source file they name
//     static std::unique_ptr<Network> Make();
//     static qorv::promise Send(Network*);     // the typed request, through the layer
//     static qorv::promise SendApp(Network*, const AppRequest&, unsigned int* taskid);
//     static std::string Reply(int ret);       // the typed request's reply, `Ret` = ret
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Im, RequestLayerContract, Layer);
// Include it in one source file of a test executable: it defines the tests.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/request_unit.h"
#include "qorv/executor.h"
#include "tests/support/capture_appender.h"
#include "tests/support/promise_result.h"
#include "zarn_network/fake_service.h"
#include "zarndev/qorv/promise"

namespace zarn_test {

// A request unit of the tests over the request layer's promise `inner`: its promise value is
// (code, whether a response came).
template <typename Resp>
qorv::promise TestUnitAsync(qorv::promise inner) {
  return qorv::make_promise([&](qorv::deferred d) {
    zarn_common::answer_request<Resp>(d, inner, [](int code, const Resp* response) {
      return std::make_tuple(code, response != nullptr);
    });
  });
}

// Whether a raw request carries a time-out of its own.
template <typename AppRequest, typename = void>
struct has_timeout : std::false_type {};
template <typename AppRequest>
struct has_timeout<AppRequest, std::void_t<decltype(std::declval<AppRequest&>().set_timeout(0u))>>
    : std::true_type {};

template <typename Layer>
class RequestLayerContract : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    network_ = Layer::Make();
  }
  static zarn_network::FakeService& service() { return zarn_network::FakeService::Instance(); }
  static std::string app() { return Layer::kAppId; }
  // Lets the continuations that the replies queued on the default executor run.
  static void Settle() {
    ASSERT_TRUE(service().WaitIdle());
    qorv::get_default_executor()->get_looper()->wait_idle();
  }

  std::unique_ptr<typename Layer::Network> network_;
};

TYPED_TEST_SUITE_P(RequestLayerContract);

// The layer's promise carries the parsed response and the transport's code; a unit's takes the
// code of the table: the transport error, 1 for an unreadable reply, else the response's `Ret`.
TYPED_TEST_P(RequestLayerContract, ReplyBecomesTheCodeOfTheTable) {
  using zarn_network::FakeReply;
  using Response = typename TypeParam::Response;
  struct Case {
    const char* name;
    FakeReply reply;
    bool has_response;
    int code;
  };
  const Case cases[] = {
      {"server refuses", FakeReply::Response(TypeParam::Reply(-17)), true, -17},
      {"server accepts", FakeReply::Response(TypeParam::Reply(0)), true, 0},
      {"empty reply", FakeReply::Response(""), true, 0},
      {"transport error", FakeReply::Error(-5), false, -5},
      {"unreadable", FakeReply::Garbage(), false, 1},
      {"early", FakeReply::Response(TypeParam::Reply(-3)).Early(), true, -3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->service().AnswerCmdid(this->app(), TypeParam::kCmdid, c.reply);
    PromiseResult<std::shared_ptr<Response>, int> inner;
    inner.Watch(TypeParam::Send(this->network_.get()));
    PromiseResult<int, bool> unit;
    unit.Watch(TestUnitAsync<Response>(TypeParam::Send(this->network_.get())));
    const auto got_inner = inner.Wait();
    ASSERT_TRUE(got_inner.has_value());
    const std::shared_ptr<Response>& response = std::get<0>(*got_inner);
    ASSERT_EQ(response != nullptr, c.has_response);
    EXPECT_EQ(std::get<1>(*got_inner), c.has_response ? 0 : c.code);
    if (c.has_response) {
      EXPECT_EQ(zarn_common::BaseResponseOf<Response>::Get(*response).ret(), c.code);
    }
    const auto got_unit = unit.Wait();
    ASSERT_TRUE(got_unit.has_value());
    EXPECT_EQ(*got_unit, std::make_tuple(c.code, c.has_response));
  }
}

TYPED_TEST_P(RequestLayerContract, CancellingDropsTheNetworkTaskAndNoContinuationRuns) {
  using zarn_network::FakeCall;
  using zarn_network::FakeReply;
  using Response = typename TypeParam::Response;
  struct Case {
    const char* name;
    bool through_unit;
  };
  const Case cases[] = {{"the layer's promise", false}, {"a unit's promise", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->service().Reset();
    CaptureAppender capture(1);
    this->service().AnswerCmdid(this->app(), TypeParam::kCmdid,
                                FakeReply::Response(TypeParam::Reply(0)).Held());
    qorv::promise p = c.through_unit
                          ? TestUnitAsync<Response>(TypeParam::Send(this->network_.get()))
                          : TypeParam::Send(this->network_.get());
    PromiseResult<int, bool> unit;
    PromiseResult<std::shared_ptr<Response>, int> inner;
    c.through_unit ? unit.Watch(p) : inner.Watch(p);
    const auto requests = this->service().Requests(this->app());
    ASSERT_EQ(requests.size(), 1u);
    p.cancel();
    const auto cancels = this->service().Calls(FakeCall::Op::kCancelTask);
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].ids, std::vector<unsigned int>{requests[0].taskid});
    EXPECT_TRUE(capture.contains(std::string(TypeParam::kCancelName) +
                                 ": taskid = " + std::to_string(requests[0].taskid)));
    this->service().ReleaseAllHeld();
    this->Settle();
    EXPECT_EQ(unit.runs() + inner.runs(), 0);
    EXPECT_EQ(p.state()->status(), qorv::promise_status::rejected);
  }
}

TYPED_TEST_P(RequestLayerContract,
             AppRequestsCarryTheApplicationsRequestAndReturnTheBytesUnparsed) {
  using zarn_network::FakeReply;
  using AppRequest = typename TypeParam::AppRequest;
  CaptureAppender capture(1);
  AppRequest request;
  request.set_cmdid(777);
  request.set_url("/app/path");
  request.set_crypto_algo(4);
  request.set_nettype(9);
  request.set_body(std::string("\x01\x02\0", 3));
  // The application's time-out goes out where its request can carry one, else none.
  unsigned int timeout = 0;
  if constexpr (has_timeout<AppRequest>::value) {
    timeout = 1500;
    request.set_timeout(timeout);
  }
  struct Case {
    const char* name;
    FakeReply reply;
    bool has_response;
    int code;
    std::string body;
  };
  const Case cases[] = {
      {"bytes that parse as nothing", FakeReply::Garbage(), true, 0, FakeReply::Garbage().data()},
      {"empty", FakeReply::Response(""), true, 0, ""},
      {"transport error", FakeReply::Error(-3), false, -3, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    this->service().Reset();
    capture.clear();
    this->service().AnswerCgi(this->app(), "/app/path", c.reply.Held());
    unsigned int taskid = 0;
    PromiseResult<std::shared_ptr<typename TypeParam::AppResponse>, int> result;
    result.Watch(TypeParam::SendApp(this->network_.get(), request, &taskid));
    // Written before the call returned: the reply is still held.
    const auto requests = this->service().Requests(this->app());
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].taskid, taskid);
    EXPECT_EQ(requests[0].cmdid, 777u);
    EXPECT_EQ(requests[0].cgi, "/app/path");
    EXPECT_EQ(requests[0].crypto_algo, 4u);
    EXPECT_EQ(requests[0].timeout, timeout);
    EXPECT_EQ(requests[0].flags, 2u);
    EXPECT_EQ(requests[0].body, request.body());
    this->service().ReleaseAllHeld();
    const auto got = result.Wait();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::get<1>(*got), c.code);
    ASSERT_EQ(std::get<0>(*got) != nullptr, c.has_response);
    if (c.has_response) {
      EXPECT_EQ(std::get<0>(*got)->body(), c.body);
    }
    EXPECT_TRUE(capture.contains(std::string(TypeParam::kSendAppName) +
                                 ": taskid = " + std::to_string(taskid) +
                                 ", req.cmdid() = 777, req.crypto_algo() = 4, "
                                 "req.body().size() = 3"));
  }
  // A null task-id pointer still sends.
  this->service().Reset();
  TypeParam::SendApp(this->network_.get(), request, nullptr);
  EXPECT_EQ(this->service().Requests(this->app()).size(), 1u);
}

// Nothing reached the library, so no response will come: a typed request settles at once with
// the local code instead of waiting for ever, and a raw one reports task id 0 (and settles with
// the half's code for it, where it has one).
TYPED_TEST_P(RequestLayerContract, ARequestThatCannotBeSentSettlesAtOnceWithTheLocalCode) {
  using zarn_network::FakeCall;
  using Network = typename TypeParam::Network;
  using Response = typename TypeParam::Response;
  this->service().SetCreateFails(true);
  const std::unique_ptr<Network> without_object = TypeParam::Make();
  this->service().SetCreateFails(false);
  for (Network* network : {without_object.get(), static_cast<Network*>(nullptr)}) {
    SCOPED_TRACE(network == nullptr ? "no adapter" : "no network object");
    qorv::promise typed = TypeParam::Send(network);
    EXPECT_EQ(typed.state()->status(), qorv::promise_status::resolved);
    PromiseResult<std::shared_ptr<Response>, int> typed_result;
    typed_result.Watch(typed);
    unsigned int taskid = 99;
    PromiseResult<std::shared_ptr<typename TypeParam::AppResponse>, int> raw_result;
    raw_result.Watch(TypeParam::SendApp(network, typename TypeParam::AppRequest(), &taskid));
    EXPECT_EQ(taskid, 0u);
    PromiseResult<int, bool> unit;
    qorv::promise unit_promise = TestUnitAsync<Response>(TypeParam::Send(network));
    unit.Watch(unit_promise);

    const auto typed_got = typed_result.Wait();
    ASSERT_TRUE(typed_got.has_value());
    EXPECT_EQ(*typed_got, std::make_tuple(nullptr, TypeParam::kNotSent));
    const auto unit_got = unit.Wait();
    ASSERT_TRUE(unit_got.has_value());
    EXPECT_EQ(*unit_got, std::make_tuple(TypeParam::kNotSent, false));
    if (TypeParam::kAppNotSent.has_value()) {
      const auto raw_got = raw_result.Wait();
      ASSERT_TRUE(raw_got.has_value());
      EXPECT_EQ(*raw_got, std::make_tuple(nullptr, *TypeParam::kAppNotSent));
    } else {
      this->Settle();
      EXPECT_EQ(raw_result.runs(), 0);
    }
    typed.cancel();
    unit_promise.cancel();
  }
  EXPECT_TRUE(this->service().Requests().empty());
  EXPECT_TRUE(this->service().Calls(FakeCall::Op::kCancelTask).empty());
}

// Every line of the layer's entry functions reads as written in the half's request-layer source,
// whichever file expands the template that writes it.
TYPED_TEST_P(RequestLayerContract, EntryLinesNameTheHalfsRequestLayerSource) {
  using zarn_network::FakeReply;
  CaptureAppender capture(1);
  // Held, so that both are still pending when they are cancelled.
  this->service().AnswerCmdid(this->app(), TypeParam::kCmdid,
                              FakeReply::Response(TypeParam::Reply(0)).Held());
  this->service().AnswerCmdid(this->app(), 777, FakeReply::Response("").Held());
  typename TypeParam::AppRequest request;
  request.set_cmdid(777);
  qorv::promise typed = TypeParam::Send(this->network_.get());
  qorv::promise raw = TypeParam::SendApp(this->network_.get(), request, nullptr);
  typed.cancel();
  raw.cancel();
  this->service().ReleaseAllHeld();
  this->Settle();
  const char* const entries[] = {TypeParam::kSendName, TypeParam::kSendAppName,
                                 TypeParam::kCancelName};
  for (const char* entry : entries) {
    SCOPED_TRACE(entry);
    int lines = 0;
    for (const auto& line : capture.lines()) {
      if (line.function != entry) continue;
      ++lines;
      EXPECT_NE(line.file.find(std::string(TypeParam::kSource) + "."), std::string::npos)
          << "\"" << line.message << "\" is written as from " << line.file;
    }
    EXPECT_GT(lines, 0);
  }
}

REGISTER_TYPED_TEST_SUITE_P(RequestLayerContract, ReplyBecomesTheCodeOfTheTable,
                            CancellingDropsTheNetworkTaskAndNoContinuationRuns,
                            AppRequestsCarryTheApplicationsRequestAndReturnTheBytesUnparsed,
                            ARequestThatCannotBeSentSettlesAtOnceWithTheLocalCode,
                            EntryLinesNameTheHalfsRequestLayerSource);

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_REQUEST_LAYER_CONTRACT_H_
