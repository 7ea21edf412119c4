/*
 * Tests the service that answers the requests of ZarnNetwork objects: how it picks a handler for a
 * request, how handlers and fixed replies reach callbacks, what it records, what Reset clears and
 * when its waits give up. The service is one process-wide instance, so the fixture resets it
 * before and after each test; this keeps handlers, records and held or delayed replies from
 * leaking between tests. Ask sends one request and polls the recording callback through the
 * service's WaitUntil until a response with the returned task id appears.
 */
#include "zarn_network/fake_service.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/platform/zarn_network/report_recorder.h"
#include "tests/support/test_clock.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_network_test::RecordingNetworkCallback;

using zarn_network_test::NetworkPtr;

class FakeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.Reset(); }
  void TearDown() override { service_.Reset(); }

  // Sends one request and returns its response's data, or its error code as text.
  std::string Ask(ZarnNetwork* network, RecordingNetworkCallback* callback, unsigned int cmdid,
                  const char* cgi) {
    const std::string body = "body";
    // The length 4 is the size of `body`, which lives until Ask returns. The last three fields are
    // timeout 0, flags 2 and crypto algorithm 1, the same fields the record test in
    // zarn_network_test.cc reads back.
    const unsigned int taskid =
        network->SendRequest(ZarnRequestInfo{cmdid, cgi, body.data(), 4, 0, 2, 1});
    zarn_network_test::Report response;
    // Earlier Asks leave their reports in the log, so each poll scans all of them and matches on
    // the task id rather than taking the last report.
    const bool answered = service_.WaitUntil([&] {
      for (const zarn_network_test::Report& r : callback->reports()) {
        if (r.what == "response" && r.id == taskid) {
          response = r;
          return true;
        }
      }
      return false;
    });
    // When the bound passes, the test fails on a string comparison instead of hanging.
    if (!answered) return "no response";
    // A non-zero error becomes its decimal text: for example, FakeReply::Error(-13) makes Ask
    // return "-13".
    return response.errcode != 0 ? std::to_string(response.errcode) : response.data;
  }

  FakeService& service_ = FakeService::Instance();
};

TEST_F(FakeServiceTest, PathBeatsCommandIdBeatsOthersBeatsTheDefault) {
  service_.AnswerCgi("a", "/x", FakeReply::Response("cgi"));
  service_.AnswerCmdid("a", 7, FakeReply::Response("cmdid"));
  service_.AnswerOthers("a", [](const FakeRequest& r) {
    return FakeReply::Response("others:" + r.body + ":" + std::to_string(r.cmdid));
  });
  struct Case {
    const char* appid;
    unsigned int cmdid;
    const char* cgi;
    std::string expected;
  };
  // Tracing the rules: ("a", 8, "/x") still gets "cgi" although command 8 has no handler. ("a", 7,
  // "") and ("a", 7, "/y") match no path, so the command handler answers. ("a", 8, "/y") falls to
  // the others handler, which sees body "body" and command 8. Handlers belong to one application
  // id, so "b" finds none and gets kFakeErrorNoHandler.
  const Case cases[] = {
      {"a", 7, "/x", "cgi"},
      {"a", 8, "/x", "cgi"},
      {"a", 7, "", "cmdid"},
      {"a", 7, "/y", "cmdid"},
      {"a", 8, "/y", "others:body:8"},
      {"b", 7, "/x", std::to_string(zarn_network::kFakeErrorNoHandler)},
  };
  // Each object gets its own callback, so an Ask on one object never sees the other's reports.
  RecordingNetworkCallback cb_a;
  RecordingNetworkCallback cb_b;
  NetworkPtr a(CreateZarnNetwork("a"));
  NetworkPtr b(CreateZarnNetwork("b"));
  a->SetCallback(&cb_a);
  b->SetCallback(&cb_b);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.appid) + " " + std::to_string(c.cmdid) + " " + c.cgi);
    const bool is_a = std::string(c.appid) == "a";
    EXPECT_EQ(Ask(is_a ? a.get() : b.get(), is_a ? &cb_a : &cb_b, c.cmdid, c.cgi), c.expected);
  }
  // The default reply applies only when the application id has no handler that matches; "b" has
  // none.
  service_.SetDefaultReply(FakeReply::Response("default"));
  EXPECT_EQ(Ask(b.get(), &cb_b, 1, ""), "default");
}

TEST_F(FakeServiceTest, HandlerSeesEachRequestAndMayUseTheService) {
  RecordingNetworkCallback callback;
  NetworkPtr network(CreateZarnNetwork(""));
  network->SetCallback(&callback);
  int calls = 0;
  // Fails twice, then answers: the shape of a retry test.
  service_.AnswerCmdid("", 3022, [&](const FakeRequest&) {
    // Calling back into the service from inside a handler must not deadlock. kAll reaches every
    // object of "" whatever it subscribed, so each Ask yields one notify as well as its response.
    service_.PushNotify("", 1, "from handler", FakePushFilter::kAll);
    // Calls 1 and 2 give Error(-13) and call 3 gives "ok".
    return ++calls < 3 ? FakeReply::Error(-13) : FakeReply::Response("ok");
  });
  EXPECT_EQ(Ask(network.get(), &callback, 3022, ""), "-13");
  EXPECT_EQ(Ask(network.get(), &callback, 3022, ""), "-13");
  // Waits until the pushed notify has also been delivered before the next request is sent.
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_EQ(Ask(network.get(), &callback, 3022, ""), "ok");
  ASSERT_TRUE(service_.WaitIdle());
  // Three responses plus three notifies make six.
  EXPECT_EQ(callback.reports().size(), 6u);
}

// Without bodies in the records, handlers still read the body and replies still arrive whole;
// Reset brings the bodies back.
TEST_F(FakeServiceTest, RecordsKeepTheMetadataOnlyWhenAsked) {
  RecordingNetworkCallback callback;
  NetworkPtr network(CreateZarnNetwork("a"));
  network->SetCallback(&callback);
  // A 65536-byte reply checks that a large answer arrives whole.
  const std::string reply(1 << 16, 'r');
  service_.AnswerOthers("a", [&reply](const FakeRequest& r) {
    // The handler returns `reply` only if it saw the real body, so a match shows that handlers get
    // the body even while records drop it.
    return FakeReply::Response(r.body == "body" ? reply : "wrong body");
  });
  service_.SetRecordBodies(false);
  EXPECT_EQ(Ask(network.get(), &callback, 9, "/m"), reply);
  std::vector<FakeRequest> requests = service_.Requests("a");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[0].cmdid, 9u);
  EXPECT_EQ(requests[0].cgi, "/m");

  // Reset switches body recording back on and also removes the handler, which is why it is
  // registered again below.
  service_.Reset();
  service_.AnswerOthers("a", [](const FakeRequest&) { return FakeReply::Response("ok"); });
  EXPECT_EQ(Ask(network.get(), &callback, 9, "/m"), "ok");
  // Reset also cleared the earlier record, so exactly one request is listed.
  requests = service_.Requests("a");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "body");
}

// A fixed reply is shared by every request it answers and by the reports on their way: each gets
// the whole bytes, also when the answer was replaced before a held or delayed report went out.
// A fixed answer reads no request body, yet the records keep it unless told otherwise.
TEST_F(FakeServiceTest, FixedReplyReachesEveryRequestWholeAfterItsAnswerIsReplaced) {
  // With the manual clock, the After(10) case fires only at the advance below.
  zarn_test::ScopedManualClock clock;
  const std::string bytes(1 << 16, 'f');
  struct Case {
    const char* name;
    FakeReply reply;
    bool record_bodies;
  };
  const Case cases[] = {
      {"now", FakeReply::Response(bytes), true},
      {"held", FakeReply::Response(bytes).Held(), true},
      {"delayed", FakeReply::Response(bytes).After(10), false},
      {"early", FakeReply::Response(bytes).Early(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reset();
    RecordingNetworkCallback callback;
    NetworkPtr network(CreateZarnNetwork("a"));
    network->SetCallback(&callback);
    service_.SetRecordBodies(c.record_bodies);
    // A fixed reply ignores the request body, so only `record_bodies` decides whether the records
    // keep it.
    service_.AnswerCmdid("a", 1, c.reply);
    const std::string body = "body";
    for (int i = 0; i < 2; ++i)
      network->SendRequest(ZarnRequestInfo{1, "", body.data(), 4, 0, 2, 1});
    // Both requests must have been taken under the first answer before that answer is replaced.
    ASSERT_TRUE(service_.WaitForRequests("a", 2));
    // Requests already taken keep the reply they got: the held and delayed ones still deliver
    // `bytes`, not "replaced".
    service_.AnswerCmdid("a", 1, FakeReply::Response("replaced"));
    // This releases the held case. In the other cases nothing is held, and the advance below
    // matters only to the delayed case.
    service_.ReleaseAllHeld();
    clock.advance(10);
    ASSERT_TRUE(callback.WaitFor(2));
    ASSERT_TRUE(service_.WaitIdle());
    const auto reports = callback.reports();
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
      EXPECT_EQ(report.errcode, 0);
      EXPECT_TRUE(report.data == bytes) << report.data.size() << " bytes";
    }
    for (const FakeRequest& request : service_.Requests("a")) {
      // The expected body is "body" when bodies are recorded and empty otherwise.
      EXPECT_EQ(request.body, c.record_bodies ? body : "");
    }
  }
}

TEST_F(FakeServiceTest, GarbageParsesAsNoProtobufMessage) {
  const std::string garbage = FakeReply::Garbage().body;
  ASSERT_FALSE(garbage.empty());
  google::protobuf::io::CodedInputStream input(reinterpret_cast<const uint8_t*>(garbage.data()),
                                               static_cast<int>(garbage.size()));
  // SkipMessage reads wire-format fields to the end of the input and returns false when the bytes
  // cannot be read that way.
  EXPECT_FALSE(google::protobuf::internal::WireFormatLite::SkipMessage(&input));
}

TEST_F(FakeServiceTest, ResetForgetsEverythingButTheLiveObjects) {
  zarn_test::ScopedManualClock clock;
  RecordingNetworkCallback callback;
  NetworkPtr network(CreateZarnNetwork("app"));
  network->SetCallback(&callback);
  const unsigned int cmdids[] = {3490};
  network->SubscribeNotifyCmdids(cmdids, 1);
  // One held and one delayed reply are left pending, so the test can check that Reset drops both.
  service_.AnswerCmdid("app", 1, FakeReply::Response("held").Held());
  service_.AnswerCmdid("app", 2, FakeReply::Response("delayed").After(10));
  service_.SetUins("app", 1, 2);
  network->SendRequest(ZarnRequestInfo{1, "", "", 0, 0, 2, 1});
  network->SendRequest(ZarnRequestInfo{2, "", "", 0, 0, 2, 1});
  ASSERT_TRUE(service_.WaitForRequests("app", 2));

  service_.Reset();
  EXPECT_TRUE(service_.Requests().empty());
  EXPECT_TRUE(service_.Calls().empty());
  EXPECT_TRUE(service_.HeldTasks().empty());
  // Reset also clears the uins set just above.
  EXPECT_EQ(network->GetRealUin(), 0ul);
  // The delayed reply that Reset dropped must not fire when its time comes.
  clock.advance(10);
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(callback.reports().empty());
  // The object and its subscription live on; the handlers are gone.
  EXPECT_EQ(service_.NetworkCount("app"), 1u);
  // The return value counts the objects reached, so 1 shows that the subscription to 3490 outlived
  // Reset.
  EXPECT_EQ(service_.PushNotify("app", 3490, "n"), 1u);
  ASSERT_TRUE(callback.WaitFor(1));
  EXPECT_EQ(callback.reports()[0].data, "n");
  EXPECT_EQ(Ask(network.get(), &callback, 1, ""),
            std::to_string(zarn_network::kFakeErrorNoHandler));
  network->CancelAllTask();
}

TEST_F(FakeServiceTest, WaitsGiveUpAtTheirBound) {
  const auto bound = std::chrono::milliseconds(20);
  // Nothing was sent, so each wait runs to its 20 ms bound and returns false.
  EXPECT_FALSE(service_.WaitForRequests(1, bound));
  EXPECT_FALSE(service_.WaitForRequests("app", 1, bound));
  EXPECT_FALSE(service_.WaitForCalls(FakeCall::Op::kAppInit, 1, bound));
  EXPECT_FALSE(service_.WaitUntil([] { return false; }, bound));
  EXPECT_TRUE(service_.WaitUntil([] { return true; }, bound));
  // With nothing pending, WaitIdle returns true before the bound.
  EXPECT_TRUE(service_.WaitIdle(bound));
}

}  // namespace
