#include "zarndev/zarn_dev_logic/zarn_dev_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/network_recorders.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

ZarnRequestInfo Info(unsigned int cmdid, const std::string& body) {
  ZarnRequestInfo info{};
  info.cmdid = cmdid;
  info.cgi = "";
  info.body = body.data();
  info.body_length = static_cast<unsigned int>(body.size());
  info.flags = 2;
  info.crypto_algo = 1;
  return info;
}

class ZarnDevNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { FakeService::Instance().Reset(); }
  FakeService& service() { return FakeService::Instance(); }
  zarn_test::ResponseRecorder responses_;
};

TEST_F(ZarnDevNetworkTest, ResponseReachesItsFunctionOnceWithCodeAndBytes) {
  struct Case {
    FakeReply reply;
    int errcode;
    std::string data;
  };
  const Case cases[] = {
      {FakeReply::Response(std::string("a\0b", 3)), 0, std::string("a\0b", 3)},
      {FakeReply::Error(-7), -7, ""},
      {FakeReply::Response("early").Early(), 0, "early"},
  };
  ZarnDevNetwork network;
  std::size_t n = 0;
  for (const auto& c : cases) {
    service().AnswerCmdid("", 100 + static_cast<unsigned>(n), c.reply);
    const unsigned int id =
        network.SendRequest(Info(100 + static_cast<unsigned>(n), "x"), responses_.Function());
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(responses_.WaitFor(++n));
    std::lock_guard<std::mutex> lock(responses_.mutex);
    EXPECT_EQ(responses_.got.back(), std::make_pair(c.errcode, c.data));
  }
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), n);
}

TEST_F(ZarnDevNetworkTest, EarlyAnswersFromManyThreadsAreNeitherLostNorMisrouted) {
  service().AnswerOthers(
      "", [](const zarn_network::FakeRequest& r) { return FakeReply::Response(r.body).Early(); });
  ZarnDevNetwork network;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::mutex mutex;
  std::vector<std::string> mismatches;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        network.SendRequest(Info(7, body), [&, body](int, const char* data, unsigned length) {
          if (std::string(data, length) != body) {
            std::lock_guard<std::mutex> lock(mutex);
            mismatches.push_back(body);
          }
          ++answered;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(service().WaitUntil([&] { return answered.load() == kThreads * kPerThread; }));
  EXPECT_TRUE(mismatches.empty());
}

TEST_F(ZarnDevNetworkTest, CancelledTasksGetNothingEvenWhenTheReplyComesLate) {
  service().AnswerOthers(
      "", [](const zarn_network::FakeRequest&) { return FakeReply::Response("late").Held(); });
  ZarnDevNetwork network;
  const unsigned int first = network.SendRequest(Info(1, ""), responses_.Function());
  const unsigned int second = network.SendRequest(Info(2, ""), responses_.Function());
  const unsigned int third = network.SendRequest(Info(3, ""), responses_.Function());
  network.CancelTask(first);
  service().ReleaseHeld(first);
  service().ReleaseHeld(second);
  ASSERT_TRUE(responses_.WaitFor(1));
  network.CancelAllTask();
  service().ReleaseHeld(third);
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), 1u);
  EXPECT_EQ(service().Calls(zarn_network::FakeCall::Op::kCancelTask).size(), 1u);
}

TEST_F(ZarnDevNetworkTest, DestroyingTheAdapterCallsNoPendingFunctionAndFreesTheObject) {
  service().AnswerOthers(
      "", [](const zarn_network::FakeRequest&) { return FakeReply::Response("x").Held(); });
  auto network = std::make_unique<ZarnDevNetwork>();
  network->SendRequest(Info(1, ""), responses_.Function());
  EXPECT_EQ(service().NetworkCount(""), 1u);
  network.reset();
  service().ReleaseAllHeld();
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(responses_.size(), 0u);
  EXPECT_EQ(service().NetworkCount(""), 0u);
}

TEST_F(ZarnDevNetworkTest, WithoutANetworkObjectNothingIsSent) {
  service().SetCreateFails(true);
  ZarnDevNetwork network;
  service().SetCreateFails(false);
  EXPECT_EQ(network.SendRequest(Info(1, ""), responses_.Function()), 0u);
  network.CancelTask(1);
  network.CancelAllTask();
  EXPECT_TRUE(service().Requests().empty());
}

TEST_F(ZarnDevNetworkTest, ABodyTheDescriptorCannotCarryIsRefused) {
  zarn_test::CaptureAppender capture(4);
  ZarnDevNetwork network;
  // Never read: the length is refused before anything is sent.
  const char body[] = "x";
  for (std::size_t length : {std::size_t{1} << 32, (std::size_t{1} << 32) + 5}) {
    SCOPED_TRACE(length);
    capture.clear();
    EXPECT_EQ(network.SendBody(2001, "/cgi", body, length, 3, responses_.Function()), 0u);
    EXPECT_TRUE(capture.contains("body of " + std::to_string(length) + " bytes is too long"));
  }
  EXPECT_TRUE(service().Requests().empty());
  // A body that fits goes out whole.
  const std::string small(100, 'y');
  ASSERT_NE(network.SendBody(2001, "/cgi", small.data(), small.size(), 3, responses_.Function()),
            0u);
  ASSERT_EQ(service().Requests().size(), 1u);
  EXPECT_EQ(service().Requests()[0].body, small);
}

TEST_F(ZarnDevNetworkTest, PushesAndSessionTimeoutsBecomeSignals) {
  ZarnDevNetwork network;
  zarn_test::SignalListener listener;
  network.sync_message_signal_.connect(&listener, &zarn_test::SignalListener::OnSync);
  network.notify_signal_.connect(&listener, &zarn_test::SignalListener::OnNotify);
  network.timeout_signal_.connect(&listener, &zarn_test::SignalListener::OnTimeout);
  service().PushSyncMessage("", 5, "s", zarn_network::FakePushFilter::kAll);
  service().PushNotify("", 6, std::string("n\0", 2), zarn_network::FakePushFilter::kAll);
  service().AppSessionTimeout("");
  ASSERT_TRUE(service().WaitUntil([&] { return listener.size() == 3; }));
  ASSERT_TRUE(service().WaitIdle());
  network.sync_message_signal_.disconnect(&listener);
  network.notify_signal_.disconnect(&listener);
  network.timeout_signal_.disconnect(&listener);
  EXPECT_EQ(listener.got,
            (std::vector<std::string>{"sync 5 s", std::string("notify 6 n\0", 11), "timeout"}));
}

TEST_F(ZarnDevNetworkTest, ADetachedAdapterGetsNoReportsUntilItAttaches) {
  ZarnDevNetwork network(/*attach=*/false);
  zarn_test::SignalListener listener;
  network.notify_signal_.connect(&listener, &zarn_test::SignalListener::OnNotify);
  service().PushNotify("", 6, "before", zarn_network::FakePushFilter::kAll);
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_EQ(listener.size(), 0u);
  network.Attach();
  service().PushNotify("", 6, "after", zarn_network::FakePushFilter::kAll);
  ASSERT_TRUE(service().WaitUntil([&] { return listener.size() == 1; }));
  ASSERT_TRUE(service().WaitIdle());
  network.notify_signal_.disconnect(&listener);
  EXPECT_EQ(listener.got, (std::vector<std::string>{"notify 6 after"}));
}

TEST_F(ZarnDevNetworkTest, DestroyingWaitsForARunningReportAlsoWhenTheLibraryDoesNot) {
  for (bool library_waits : {true, false}) {
    SCOPED_TRACE(library_waits);
    service().SetTeardownWaits(library_waits);
    auto network = std::make_unique<ZarnDevNetwork>();
    zarn_test::HoldingReport listener;
    network->notify_signal_.connect(&listener, &zarn_test::HoldingReport::OnNotify);
    service().PushNotify("", 6, "held", zarn_network::FakePushFilter::kAll);
    ASSERT_TRUE(listener.WaitEntered());
    std::thread destroyer([&] {
      network.reset();
      listener.adapter_gone = true;
    });
    // The library's side of the teardown is done; the report is still inside the adapter.
    ASSERT_TRUE(service().WaitForCalls(zarn_network::FakeCall::Op::kDelete, library_waits ? 0 : 1));
    listener.Release();
    destroyer.join();
    EXPECT_FALSE(listener.saw_adapter_gone);
    service().Reset();
  }
}

}  // namespace
