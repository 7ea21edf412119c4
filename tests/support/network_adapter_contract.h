#ifndef TESTS_SUPPORT_NETWORK_ADAPTER_CONTRACT_H_
#define TESTS_SUPPORT_NETWORK_ADAPTER_CONTRACT_H_

// What the network adapters of both halves promise alike, as a typed test suite over the fake
// service. A half instantiates it with a description of its adapter:
//   struct Adapter {
//     using Network = ...;
//     static constexpr const char* kAppId = ...;          // the id its network object serves
//     static constexpr const char* kSource = ...;         // its source, e.g.
//     "zarn_im_logic/im_network" static std::unique_ptr<Network> Make(bool attach); static
//     unsigned int Send(Network&, unsigned int cmdid, const std::string& body,
//                              zarn_common::ResponseFunction);
//   };
//   INSTANTIATE_TYPED_TEST_SUITE_P(Im, NetworkAdapterContract, Adapter);
// Include it in one source file of a test executable: it defines the tests.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/task_table.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_network/fake_service.h"

namespace zarn_test {

// What the response functions of one test received: (error, bytes), in order.
struct ResponseRecorder : zarn_test::EventLog<std::pair<int, std::string>> {
  zarn_common::ResponseFunction Function() {
    return [this](int errcode, const char* data, unsigned int length) {
      Add({errcode, std::string(data == nullptr ? "" : data, length)});
    };
  }
};

// Receives an adapter's signals as text lines: "sync <cmdid> <bytes>", "notify <cmdid> <bytes>",
// "timeout".
struct SignalListener : zarn_test::EventLog<> {
  void OnSync(unsigned int cmdid, const char* data, unsigned int length) {
    Add("sync " + std::to_string(cmdid) + " " + std::string(data, length));
  }
  void OnNotify(unsigned int cmdid, const char* data, unsigned int length) {
    Add("notify " + std::to_string(cmdid) + " " + std::string(data, length));
  }
  void OnTimeout() { Add("timeout"); }
};

// Holds the report thread that enters `Hold` until `Release`, and notes whether the adapter was
// already destroyed (`adapter_gone`, set by the test) when the report went on.
struct HoldingReport {
  void Hold() {
    std::unique_lock<std::mutex> lock(mutex);
    entered = true;
    cond.notify_all();
    cond.wait(lock, [&] { return released; });
    saw_adapter_gone = adapter_gone.load();
  }
  void OnNotify(unsigned int, const char*, unsigned int) { Hold(); }
  bool WaitEntered() {
    std::unique_lock<std::mutex> lock(mutex);
    return cond.wait_for(lock, kWaitCeiling, [&] { return entered; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    cond.notify_all();
  }
  std::mutex mutex;
  std::condition_variable cond;
  bool entered = false;
  bool released = false;
  std::atomic<bool> adapter_gone{false};
  bool saw_adapter_gone = false;
};

inline zarn_network::FakeHandler Always(const zarn_network::FakeReply& reply) {
  return [reply](const zarn_network::FakeRequest&) { return reply; };
}

template <typename Adapter>
class NetworkAdapterContract : public ::testing::Test {
 protected:
  using Network = typename Adapter::Network;

  void SetUp() override { service().Reset(); }
  void TearDown() override { service().Reset(); }
  static zarn_network::FakeService& service() { return zarn_network::FakeService::Instance(); }
  static std::string app() { return Adapter::kAppId; }

  // The response goes to `responses_` unless `response` is given.
  unsigned int Send(Network& network, unsigned int cmdid, const std::string& body,
                    zarn_common::ResponseFunction response = nullptr) {
    return Adapter::Send(network, cmdid, body,
                         response ? std::move(response) : responses_.Function());
  }
  // The ops of the calls on network objects of the adapter's id, in order, of those in `ops`.
  static std::vector<zarn_network::FakeCall::Op> CallsOf(
      const std::vector<zarn_network::FakeCall::Op>& ops) {
    std::vector<zarn_network::FakeCall::Op> got;
    for (const auto& call : service().Calls()) {
      if (call.appid != app()) continue;
      for (auto op : ops) {
        if (call.op == op) got.push_back(op);
      }
    }
    return got;
  }

  ResponseRecorder responses_;
};

TYPED_TEST_SUITE_P(NetworkAdapterContract);

TYPED_TEST_P(NetworkAdapterContract, ResponseReachesItsFunctionOnceWithCodeAndBytes) {
  using zarn_network::FakeReply;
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
  auto network = TypeParam::Make(true);
  std::size_t n = 0;
  for (const auto& c : cases) {
    const unsigned int cmdid = 100 + static_cast<unsigned int>(n);
    this->service().AnswerCmdid(this->app(), cmdid, c.reply);
    EXPECT_NE(this->Send(*network, cmdid, "x"), 0u);
    ASSERT_TRUE(this->responses_.WaitForSize(++n));
    EXPECT_EQ(this->responses_.Events().back(), std::make_pair(c.errcode, c.data));
  }
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(this->responses_.Size(), n);
}

// Senders on several threads whose responses overtake the storing of their function: each
// reaches its own function, once.
TYPED_TEST_P(NetworkAdapterContract, EarlyResponsesFromManyThreadsAreNeitherLostNorMisrouted) {
  this->service().AnswerOthers(this->app(), [](const zarn_network::FakeRequest& r) {
    return zarn_network::FakeReply::Response(r.body).Early();
  });
  auto network = TypeParam::Make(true);
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  zarn_test::EventLog<> wrong;
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string body = std::to_string(t) + "/" + std::to_string(i);
        this->Send(*network, 7, body, [&, body](int, const char* data, unsigned int length) {
          if (std::string(data, length) != body) wrong.Add(body);
          ++answered;
        });
      }
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(this->service().WaitUntil([&] { return answered.load() == kThreads * kPerThread; }));
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(answered.load(), kThreads * kPerThread);
  EXPECT_TRUE(wrong.Events().empty());
}

TYPED_TEST_P(NetworkAdapterContract, CancelledTasksGetNothingEvenWhenTheResponseComesLate) {
  using zarn_network::FakeCall;
  this->service().AnswerOthers(this->app(), Always(zarn_network::FakeReply::Response("l").Held()));
  auto network = TypeParam::Make(true);
  const unsigned int first = this->Send(*network, 1, "");
  const unsigned int second = this->Send(*network, 2, "");
  const unsigned int third = this->Send(*network, 3, "");
  network->CancelTask(first);
  // An id without an entry still goes to the library.
  network->CancelTask(first + second + third);
  this->service().ReleaseHeld(first);
  this->service().ReleaseHeld(second);
  ASSERT_TRUE(this->responses_.WaitForSize(1));
  network->CancelAllTask();
  this->service().ReleaseHeld(third);
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(this->responses_.Size(), 1u);
  const auto cancels = this->service().Calls(FakeCall::Op::kCancelTask);
  ASSERT_EQ(cancels.size(), 2u);
  EXPECT_EQ(cancels[0].ids, std::vector<unsigned int>{first});
  EXPECT_EQ(cancels[1].ids, std::vector<unsigned int>{first + second + third});
  EXPECT_EQ(this->service().Calls(FakeCall::Op::kCancelAllTask).size(), 1u);
}

// The function may send the next request or cancel through the same adapter: it is called
// outside the task table.
TYPED_TEST_P(NetworkAdapterContract, AResponseFunctionMaySendAndCancelThroughTheAdapter) {
  using zarn_network::FakeReply;
  this->service().AnswerCmdid(this->app(), 1, FakeReply::Response("one"));
  this->service().AnswerCmdid(this->app(), 2, FakeReply::Response("two"));
  // Held, so that the cancel comes before the answer, which the release then offers in vain.
  this->service().AnswerCmdid(this->app(), 3, FakeReply::Response("three").Held());
  auto network = TypeParam::Make(true);
  this->Send(*network, 1, "", [&](int, const char*, unsigned int) {
    network->CancelTask(this->Send(*network, 3, ""));
    this->Send(*network, 2, "");
  });
  ASSERT_TRUE(this->responses_.WaitForSize(1));
  this->service().ReleaseAllHeld();
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(this->responses_.Events(), (std::vector<std::pair<int, std::string>>{{0, "two"}}));
}

TYPED_TEST_P(NetworkAdapterContract, DestroyingCallsNoPendingFunctionAndFreesTheObjectDetached) {
  using zarn_network::FakeCall;
  this->service().AnswerOthers(this->app(), Always(zarn_network::FakeReply::Response("x").Held()));
  auto network = TypeParam::Make(true);
  this->Send(*network, 1, "");
  this->Send(*network, 2, "");
  EXPECT_EQ(this->service().NetworkCount(this->app()), 1u);
  network.reset();
  this->service().ReleaseAllHeld();
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(this->responses_.Size(), 0u);
  EXPECT_EQ(this->service().NetworkCount(this->app()), 0u);
  const auto callbacks = this->service().Calls(FakeCall::Op::kSetCallback);
  ASSERT_FALSE(callbacks.empty());
  EXPECT_FALSE(callbacks.back().has_callback);
  // Detached, then the tasks dropped, then the object freed.
  EXPECT_EQ(this->CallsOf(
                {FakeCall::Op::kSetCallback, FakeCall::Op::kCancelAllTask, FakeCall::Op::kDelete}),
            (std::vector<FakeCall::Op>{FakeCall::Op::kSetCallback, FakeCall::Op::kSetCallback,
                                       FakeCall::Op::kCancelAllTask, FakeCall::Op::kDelete}));
}

TYPED_TEST_P(NetworkAdapterContract, WithoutANetworkObjectNothingIsSent) {
  this->service().SetCreateFails(true);
  auto network = TypeParam::Make(true);
  this->service().SetCreateFails(false);
  const unsigned int ids[] = {3490};
  EXPECT_EQ(this->Send(*network, 1, ""), 0u);
  network->CancelTask(1);
  network->CancelAllTask();
  network->SubscribeNotifyCmdids(ids, 1);
  network->UnsubscribeNotifyCmdids(ids, 1);
  network->SubscribeSyncMessageTypes(ids, 1);
  network->UnsubscribeSyncMessageTypes(ids, 1);
  EXPECT_EQ(network->GetRealUin(), 0u);
  EXPECT_EQ(network->GetShowUin(), 0u);
  EXPECT_TRUE(this->service().Requests().empty());
  EXPECT_TRUE(this->service().Calls().empty());
  EXPECT_EQ(this->responses_.Size(), 0u);
}

TYPED_TEST_P(NetworkAdapterContract, PushesAndSessionTimeoutsBecomeSignals) {
  auto network = TypeParam::Make(true);
  SignalListener listener;
  network->sync_message_signal_.connect(&listener, &SignalListener::OnSync);
  network->notify_signal_.connect(&listener, &SignalListener::OnNotify);
  network->session_timeout_signal_.connect(&listener, &SignalListener::OnTimeout);
  this->service().PushSyncMessage(this->app(), 5, "s", zarn_network::FakePushFilter::kAll);
  this->service().PushNotify(this->app(), 6, std::string("n\0", 2),
                             zarn_network::FakePushFilter::kAll);
  this->service().AppSessionTimeout(this->app());
  ASSERT_TRUE(listener.WaitForSize(3));
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(listener.Events(),
            (std::vector<std::string>{"sync 5 s", std::string("notify 6 n\0", 11), "timeout"}));
}

TYPED_TEST_P(NetworkAdapterContract, ADetachedAdapterGetsNoReportsUntilItAttaches) {
  auto network = TypeParam::Make(false);
  SignalListener listener;
  network->notify_signal_.connect(&listener, &SignalListener::OnNotify);
  this->service().PushNotify(this->app(), 6, "before", zarn_network::FakePushFilter::kAll);
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(listener.Size(), 0u);
  network->Attach();
  this->service().PushNotify(this->app(), 6, "after", zarn_network::FakePushFilter::kAll);
  ASSERT_TRUE(listener.WaitForSize(1));
  ASSERT_TRUE(this->service().WaitIdle());
  EXPECT_EQ(listener.Events(), (std::vector<std::string>{"notify 6 after"}));
}

// The reports' lines are the half's own: they read as written in its adapter's source.
TYPED_TEST_P(NetworkAdapterContract, ReportLinesReadAsWrittenByTheHalfsAdapter) {
  CaptureAppender capture(1);
  this->service().AnswerOthers(this->app(), Always(zarn_network::FakeReply::Response("r")));
  auto network = TypeParam::Make(true);
  this->Send(*network, 1, "");
  this->service().PushSyncMessage(this->app(), 5, "s", zarn_network::FakePushFilter::kAll);
  this->service().PushNotify(this->app(), 6, "n", zarn_network::FakePushFilter::kAll);
  this->service().AppSessionTimeout(this->app());
  ASSERT_TRUE(this->responses_.WaitForSize(1));
  ASSERT_TRUE(this->service().WaitIdle());
  const unsigned int ids[] = {6};
  network->UnsubscribeNotifyCmdids(ids, 1);
  std::set<std::string> reports;
  for (const auto& line : capture.lines()) {
    if (line.function.rfind("On", 0) != 0 && line.function != "UnsubscribeNotifyCmdids") continue;
    reports.insert(line.function);
    EXPECT_NE(line.file.find(std::string(TypeParam::kSource) + "."), std::string::npos)
        << line.function << " \"" << line.message << "\" is written as from " << line.file;
  }
  EXPECT_EQ(reports,
            (std::set<std::string>{"OnReceiveResponse", "OnReceiveSyncMessage", "OnReceiveNotify",
                                   "OnAppSessionTimeout", "UnsubscribeNotifyCmdids"}));
}

// A report runs inside the adapter (a push slot or a response function) while another thread
// destroys it. Whether or not the library waits for that report when detached, destruction
// returns only after it, and the report finds the adapter still there.
TYPED_TEST_P(NetworkAdapterContract, DestroyingWaitsForARunningReportAlsoWhenTheLibraryDoesNot) {
  using Network = typename TypeParam::Network;
  struct Case {
    const char* name;
    std::function<void(Network&, HoldingReport&)> start;
  };
  const Case cases[] = {
      {"push",
       [this](Network& network, HoldingReport& report) {
         network.notify_signal_.connect(&report, &HoldingReport::OnNotify);
         this->service().PushNotify(this->app(), 6, "held", zarn_network::FakePushFilter::kAll);
       }},
      {"response",
       [this](Network& network, HoldingReport& report) {
         // Held until the send has returned: a reply that overtook the send would be handed to
         // its function on the sending thread, not on the library's.
         this->service().AnswerOthers(this->app(),
                                      Always(zarn_network::FakeReply::Response("r").Held()));
         this->Send(network, 1, "", [&report](int, const char*, unsigned int) { report.Hold(); });
         this->service().ReleaseAllHeld();
       }},
  };
  for (const auto& c : cases) {
    for (bool library_waits : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (library_waits ? ", library waits" : ", no wait"));
      this->service().Reset();
      this->service().SetTeardownWaits(library_waits);
      auto network = TypeParam::Make(true);
      HoldingReport report;
      c.start(*network, report);
      ASSERT_TRUE(report.WaitEntered());
      std::thread destroyer([&] {
        network.reset();
        report.adapter_gone = true;
      });
      // The library's side of the teardown is done; the report is still inside the adapter.
      ASSERT_TRUE(
          this->service().WaitForCalls(zarn_network::FakeCall::Op::kDelete, library_waits ? 0 : 1));
      report.Release();
      destroyer.join();
      EXPECT_FALSE(report.saw_adapter_gone);
      ASSERT_TRUE(this->service().WaitIdle());
    }
  }
}

// A report that cannot be handled (its slot or its response function runs out of memory) stops
// in the adapter: the push is dropped with a level-4 line, and the library's thread, which an
// exception would end with the process, goes on to the next reports.
TYPED_TEST_P(NetworkAdapterContract, AReportThatCannotBeHandledIsDroppedAndTheNextIsHeard) {
  // The first report of each kind runs out of memory.
  struct FailingOnce : SignalListener {
    void Fail(const std::string& kind) {
      if (failed.insert(kind).second) throw std::bad_alloc();
    }
    void OnSync(unsigned int cmdid, const char* data, unsigned int length) {
      Fail("sync");
      SignalListener::OnSync(cmdid, data, length);
    }
    void OnNotify(unsigned int cmdid, const char* data, unsigned int length) {
      Fail("notify");
      SignalListener::OnNotify(cmdid, data, length);
    }
    void OnTimeout() {
      Fail("timeout");
      SignalListener::OnTimeout();
    }
    std::set<std::string> failed;  // the library's one report thread alone touches it
  };
  CaptureAppender capture(4);
  // Held until the send has returned, so that the reply comes on the library's thread.
  this->service().AnswerOthers(this->app(), Always(zarn_network::FakeReply::Response("r").Held()));
  auto network = TypeParam::Make(true);
  FailingOnce listener;
  network->sync_message_signal_.connect(&listener, &FailingOnce::OnSync);
  network->notify_signal_.connect(&listener, &FailingOnce::OnNotify);
  network->session_timeout_signal_.connect(&listener, &FailingOnce::OnTimeout);
  for (const char* round : {"lost", "heard"}) {
    this->Send(*network, 1, "", [](int, const char*, unsigned int) { throw std::bad_alloc(); });
    this->service().ReleaseAllHeld();
    this->service().PushSyncMessage(this->app(), 5, round, zarn_network::FakePushFilter::kAll);
    this->service().PushNotify(this->app(), 6, round, zarn_network::FakePushFilter::kAll);
    this->service().AppSessionTimeout(this->app());
    ASSERT_TRUE(this->service().WaitIdle());
  }
  this->Send(*network, 2, "");
  this->service().ReleaseAllHeld();
  ASSERT_TRUE(this->responses_.WaitForSize(1));
  EXPECT_EQ(listener.Events(),
            (std::vector<std::string>{"sync 5 heard", "notify 6 heard", "timeout"}));
  for (const char* line :
       {"a response could not be handled", "a sync message could not be handled and is dropped",
        "a push could not be handled and is dropped",
        "a session time-out could not be handled and is dropped"}) {
    EXPECT_EQ(capture.linesContaining(line).size(),
              std::string(line).find("response") != std::string::npos ? 2u : 1u)
        << line;
  }
}

REGISTER_TYPED_TEST_SUITE_P(NetworkAdapterContract, ResponseReachesItsFunctionOnceWithCodeAndBytes,
                            EarlyResponsesFromManyThreadsAreNeitherLostNorMisrouted,
                            CancelledTasksGetNothingEvenWhenTheResponseComesLate,
                            AResponseFunctionMaySendAndCancelThroughTheAdapter,
                            DestroyingCallsNoPendingFunctionAndFreesTheObjectDetached,
                            WithoutANetworkObjectNothingIsSent,
                            PushesAndSessionTimeoutsBecomeSignals,
                            ADetachedAdapterGetsNoReportsUntilItAttaches,
                            ReportLinesReadAsWrittenByTheHalfsAdapter,
                            DestroyingWaitsForARunningReportAlsoWhenTheLibraryDoesNot,
                            AReportThatCannotBeHandledIsDroppedAndTheNextIsHeard);

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_NETWORK_ADAPTER_CONTRACT_H_
