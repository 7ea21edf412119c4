#include "zarnim/zarn_im_logic/im_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "qorv/request_info.h"
#include "tests/support/capture_appender.h"
#include "tests/support/network_recorders.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kAppId[] = "wx-app-1";

zarn_network::FakeHandler Always(const FakeReply& reply) {
  return [reply](const FakeRequest&) { return reply; };
}

class ImNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeService::Instance().Reset(); }
  FakeService& service() { return FakeService::Instance(); }

  // Sends through the typed entry; the response goes to `responses_` unless `response` is given.
  unsigned int Send(ImNetwork& network, unsigned int cmdid, const std::string& body,
                    ImNetwork::ResponseFunction response = nullptr) {
    return network.SendAppRequestBase(qorv::make_request_info(cmdid, "/cgi", body, 0, 1),
                                      response ? std::move(response) : responses_.Function());
  }
  // The calls of the library's network objects of kAppId with the given ops, in order.
  std::vector<FakeCall::Op> CallsOf(const std::vector<FakeCall::Op>& ops) {
    std::vector<FakeCall::Op> got;
    for (const FakeCall& call : service().Calls()) {
      if (call.appid != kAppId) continue;
      for (FakeCall::Op op : ops) {
        if (call.op == op) got.push_back(op);
      }
    }
    return got;
  }

  zarn_test::ResponseRecorder responses_;
};

TEST_F(ImNetworkTest, ResponseReachesItsFunctionOnceWithCodeAndBytes) {
  struct Case {
    FakeReply reply;
    int errcode;
    std::string data;
  };
  const Case cases[] = {
      {FakeReply::Response(std::string("a\0b", 3)), 0, std::string("a\0b", 3)},
      {FakeReply::Error(-7), -7, ""},
      {FakeReply::Response("early").Early(), 0, "early"},
      {FakeReply::Response("later").After(0), 0, "later"},
  };
  ImNetwork network(kAppId);
  std::size_t n = 0;
  for (const auto& c : cases) {
    const unsigned int cmdid = 100 + static_cast<unsigned int>(n);
    service().AnswerCmdid(kAppId, cmdid, c.reply);
    EXPECT_NE(Send(network, cmdid, "x"), 0u);
    ASSERT_TRUE(responses_.WaitFor(++n));
    std::lock_guard<std::mutex> lock(responses_.mutex);
    EXPECT_EQ(responses_.got.back(), std::make_pair(c.errcode, c.data));
  }
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), n);
}

// Senders on several threads whose responses overtake the storing of their function: each
// reaches its own function, once.
TEST_F(ImNetworkTest, EarlyResponsesFromManyThreadsAreNeitherLostNorMisrouted) {
  service().AnswerOthers(kAppId,
                         [](const FakeRequest& r) { return FakeReply::Response(r.body).Early(); });
  ImNetwork network(kAppId);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::mutex mutex;
  std::vector<std::string> wrong;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        Send(network, 7, body, [&, body](int, const char* data, unsigned int length) {
          if (std::string(data, length) != body) {
            std::lock_guard<std::mutex> lock(mutex);
            wrong.push_back(body);
          }
          ++answered;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(service().WaitUntil([&] { return answered.load() == kThreads * kPerThread; }));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(answered.load(), kThreads * kPerThread);
  EXPECT_TRUE(wrong.empty());
}

TEST_F(ImNetworkTest, CancelledTasksGetNothingEvenWhenTheResponseComesLate) {
  service().AnswerOthers(kAppId, Always(FakeReply::Response("late").Held()));
  ImNetwork network(kAppId);
  const unsigned int first = Send(network, 1, "");
  const unsigned int second = Send(network, 2, "");
  const unsigned int third = Send(network, 3, "");
  network.CancelTask(first);
  // An id without an entry still goes to the library.
  network.CancelTask(first + second + third);
  service().ReleaseHeld(first);
  service().ReleaseHeld(second);
  ASSERT_TRUE(responses_.WaitFor(1));
  network.CancelAllTask();
  service().ReleaseHeld(third);
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), 1u);
  const auto cancels = service().Calls(FakeCall::Op::kCancelTask);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].ids, std::vector<unsigned int>{first});
  EXPECT_EQ(cancels[1].ids, std::vector<unsigned int>{first + second + third});
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelAllTask).size(), 1u);
}

// The function may send the next request or cancel through the same adapter: it is called
// outside the table.
TEST_F(ImNetworkTest, AResponseFunctionMaySendAndCancelThroughTheAdapter) {
  service().AnswerCmdid(kAppId, 1, FakeReply::Response("one"));
  service().AnswerCmdid(kAppId, 2, FakeReply::Response("two"));
  ImNetwork network(kAppId);
  Send(network, 1, "", [&](int, const char*, unsigned int) {
    network.CancelTask(Send(network, 3, ""));
    Send(network, 2, "");
  });
  ASSERT_TRUE(responses_.WaitFor(1));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.got, (std::vector<std::pair<int, std::string>>{{0, "two"}}));
}

TEST_F(ImNetworkTest, RawRequestCarriesTimeoutAndCryptoButNeverTheNetworkType) {
  service().AnswerCgi(kAppId, "/app/raw", FakeReply::Response("r"));
  ImNetwork network(kAppId);
  ImAppRequest request;
  request.set_cmdid(4242);
  request.set_url("/app/raw");
  request.set_crypto_algo(5);
  request.set_nettype(77);
  request.set_body(std::string("\0body", 5));
  request.set_timeout(30000);
  const unsigned int taskid = network.SendAppRequest(request, responses_.Function());
  ASSERT_TRUE(responses_.WaitFor(1));
  const auto requests = service().Requests(kAppId);
  ASSERT_EQ(requests.size(), 1u);
  const FakeRequest& r = requests[0];
  EXPECT_EQ(r.taskid, taskid);
  EXPECT_EQ(r.cmdid, 4242u);
  EXPECT_EQ(r.cgi, "/app/raw");
  EXPECT_EQ(r.crypto_algo, 5u);
  EXPECT_EQ(r.timeout, 30000u);
  EXPECT_EQ(r.flags, 2u);
  EXPECT_EQ(r.body, request.body());
  for (unsigned int field : {r.cmdid, r.timeout, r.flags, r.crypto_algo}) EXPECT_NE(field, 77u);
}

TEST_F(ImNetworkTest, DestroyingTheAdapterCallsNoPendingFunctionAndFreesTheObjectAfterDetaching) {
  service().AnswerOthers(kAppId, Always(FakeReply::Response("x").Held()));
  auto network = std::make_unique<ImNetwork>(kAppId);
  Send(*network, 1, "");
  Send(*network, 2, "");
  EXPECT_EQ(service().NetworkCount(kAppId), 1u);
  network.reset();
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), 0u);
  EXPECT_EQ(service().NetworkCount(kAppId), 0u);
  const auto detach = service().Calls(FakeCall::Op::kSetCallback);
  ASSERT_FALSE(detach.empty());
  EXPECT_FALSE(detach.back().has_callback);
  EXPECT_EQ(
      CallsOf({FakeCall::Op::kSetCallback, FakeCall::Op::kCancelAllTask, FakeCall::Op::kDelete}),
      (std::vector<FakeCall::Op>{FakeCall::Op::kSetCallback, FakeCall::Op::kSetCallback,
                                 FakeCall::Op::kCancelAllTask, FakeCall::Op::kDelete}));
}

TEST_F(ImNetworkTest, WithoutANetworkObjectNothingIsSentAndOnlyTheLogsRun) {
  zarn_test::CaptureAppender capture(0);
  service().SetCreateFails(true);
  ImNetwork network(kAppId);
  service().SetCreateFails(false);
  const unsigned int ids[] = {3490};
  EXPECT_EQ(Send(network, 1, ""), 0u);
  EXPECT_EQ(network.SendAppRequest(ImAppRequest(), responses_.Function()), 0u);
  network.CancelTask(1);
  network.CancelAllTask();
  network.SubscribeNotifyCmdids(ids, 1);
  network.SubscribeSyncMessageTypes(ids, 1);
  network.UnsubscribeSyncMessageTypes(ids, 1);
  network.UpdateSession("session");
  EXPECT_EQ(network.GetRealUin(), 0u);
  EXPECT_EQ(network.GetShowUin(), 0u);
  capture.clear();
  network.UnsubscribeNotifyCmdids(ids, 1);
  EXPECT_FALSE(capture.lines().empty());
  for (const auto& line : capture.lines()) EXPECT_EQ(line.function, "UnsubscribeNotifyCmdids");
  EXPECT_TRUE(service().Requests().empty());
  EXPECT_TRUE(service().Calls().empty());
  EXPECT_EQ(responses_.size(), 0u);
}

TEST_F(ImNetworkTest, SessionSubscriptionsAndUinsGoToTheOwnNetworkObject) {
  zarn_test::CaptureAppender capture(0);
  service().SetUins(kAppId, 11, 12);
  ImNetwork network(kAppId);
  const std::string session("\x01secret-session\0key", 19);
  network.UpdateSession(session);
  const auto updates = service().Calls(FakeCall::Op::kUpdateSession);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].appid, kAppId);
  EXPECT_EQ(updates[0].bytes, session);
  EXPECT_EQ(updates[0].kind, 3);
  EXPECT_FALSE(capture.contains("secret-session"));
  EXPECT_EQ(network.GetRealUin(), 11u);
  EXPECT_EQ(network.GetShowUin(), 12u);

  const unsigned int notify[] = {3490, 3491};
  const unsigned int types[] = {1};
  network.SubscribeNotifyCmdids(notify, 2);
  network.SubscribeSyncMessageTypes(types, 1);
  EXPECT_EQ(service().NotifySubscriptions(kAppId), (std::set<unsigned int>{3490, 3491}));
  EXPECT_EQ(service().SyncSubscriptions(kAppId), (std::set<unsigned int>{1}));
  network.UnsubscribeNotifyCmdids(notify, 1);
  network.UnsubscribeSyncMessageTypes(types, 1);
  EXPECT_EQ(service().NotifySubscriptions(kAppId), (std::set<unsigned int>{3491}));
  EXPECT_TRUE(service().SyncSubscriptions(kAppId).empty());
}

TEST_F(ImNetworkTest, PushesAndSessionTimeoutsBecomeSignalsOfTheirApplicationIdOnly) {
  ImNetwork network(kAppId);
  ImNetwork other("wx-app-2");
  zarn_test::SignalListener listener;
  zarn_test::SignalListener other_listener;
  network.session_timeout_signal_.connect(&listener, &zarn_test::SignalListener::OnTimeout);
  network.sync_message_signal_.connect(&listener, &zarn_test::SignalListener::OnSync);
  network.notify_signal_.connect(&listener, &zarn_test::SignalListener::OnNotify);
  other.notify_signal_.connect(&other_listener, &zarn_test::SignalListener::OnNotify);
  const unsigned int subscribed[] = {3490};
  network.SubscribeNotifyCmdids(subscribed, 1);
  network.SubscribeSyncMessageTypes(subscribed, 1);
  service().PushNotify(kAppId, 3491, "unsubscribed");
  service().PushSyncMessage(kAppId, 3490, "s");
  // To every object of the id, subscribed or not, but not to the other id's.
  service().PushNotify(kAppId, 3490, std::string("n\0", 2), FakePushFilter::kAll);
  service().AppSessionTimeout(kAppId);
  ASSERT_TRUE(service().WaitUntil([&] { return listener.size() == 3; }));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(listener.got, (std::vector<std::string>{
                              "sync 3490 s", std::string("notify 3490 n\0", 14), "timeout"}));
  EXPECT_TRUE(other_listener.got.empty());
}

TEST_F(ImNetworkTest, ADetachedAdapterGetsNoReportsUntilItAttaches) {
  service().AnswerOthers(kAppId, Always(FakeReply::Response("r")));
  ImNetwork network(kAppId, /*attach=*/false);
  zarn_test::SignalListener listener;
  network.notify_signal_.connect(&listener, &zarn_test::SignalListener::OnNotify);
  service().PushNotify(kAppId, 6, "before", FakePushFilter::kAll);
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(listener.size(), 0u);
  network.Attach();
  service().PushNotify(kAppId, 6, "after", FakePushFilter::kAll);
  ASSERT_TRUE(service().WaitUntil([&] { return listener.size() == 1; }));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(listener.got, (std::vector<std::string>{"notify 6 after"}));
}

// Two adapters of one application id: each response reaches the adapter that sent it.
TEST_F(ImNetworkTest, AdaptersOfOneApplicationIdKeepTheirOwnTasks) {
  service().AnswerOthers(kAppId, [](const FakeRequest& r) { return FakeReply::Response(r.body); });
  ImNetwork first(kAppId);
  ImNetwork second(kAppId);
  EXPECT_EQ(service().NetworkCount(kAppId), 2u);
  zarn_test::ResponseRecorder second_responses;
  Send(first, 1, "first");
  Send(second, 1, "second", second_responses.Function());
  ASSERT_TRUE(responses_.WaitFor(1));
  ASSERT_TRUE(second_responses.WaitFor(1));
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.got, (std::vector<std::pair<int, std::string>>{{0, "first"}}));
  EXPECT_EQ(second_responses.got, (std::vector<std::pair<int, std::string>>{{0, "second"}}));
}

// A report runs inside the adapter (a push slot or a response function) while another thread
// destroys it. Whether or not the library waits for that report when detached, destruction
// returns only after it, and the report finds the adapter still there.
TEST_F(ImNetworkTest, DestroyingWaitsForARunningReportAlsoWhenTheLibraryDoesNot) {
  struct Case {
    const char* name;
    std::function<void(ImNetwork&, zarn_test::HoldingReport&)> start;
  };
  const Case cases[] = {
      {"push",
       [this](ImNetwork& network, zarn_test::HoldingReport& report) {
         network.notify_signal_.connect(&report, &zarn_test::HoldingReport::OnNotify);
         service().PushNotify(kAppId, 6, "held", FakePushFilter::kAll);
       }},
      {"response",
       [this](ImNetwork& network, zarn_test::HoldingReport& report) {
         service().AnswerOthers(kAppId, Always(FakeReply::Response("r")));
         Send(network, 1, "", [&report](int, const char*, unsigned int) { report.Hold(); });
       }},
  };
  for (const auto& c : cases) {
    for (bool library_waits : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (library_waits ? ", library waits" : ", no wait"));
      service().Reset();
      service().SetTeardownWaits(library_waits);
      auto network = std::make_unique<ImNetwork>(kAppId);
      zarn_test::HoldingReport report;
      c.start(*network, report);
      ASSERT_TRUE(report.WaitEntered());
      std::thread destroyer([&] {
        network.reset();
        report.adapter_gone = true;
      });
      // The library's side of the teardown is done; the report is still inside the adapter.
      ASSERT_TRUE(service().WaitForCalls(FakeCall::Op::kDelete, library_waits ? 0 : 1));
      report.Release();
      destroyer.join();
      EXPECT_FALSE(report.saw_adapter_gone);
      ASSERT_TRUE(service().WaitIdle());
    }
  }
  service().Reset();
}

}  // namespace
