/*
 * Tests ZarnNetwork objects as the service drives them. It covers how each reply kind is
 * delivered, deep copies of requests, unique task ids, cancels against late replies, delayed and
 * held replies, detaching or deleting from inside a report, one-at-a-time ordered reports, and
 * push routing by application id and subscription. It also covers early replies, failed creation
 * and the recorded order of calls. Each test sets answers on the shared service, makes objects
 * through Make, and observes through the recording callbacks and the service's records.
 */
#include "zarn_network/zarn_network.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/zarn_network/report_recorder.h"
#include "tests/support/test_clock.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_network_test::Gate;
using zarn_network_test::RecordingNetworkCallback;
using zarn_network_test::Report;

using zarn_network_test::NetworkPtr;

// The descriptor points into `body` and `cgi`. Every caller passes it to SendRequest in the same
// full expression, so a temporary body still lives while the request is sent.
ZarnRequestInfo Info(unsigned int cmdid, const char* cgi = "", const std::string& body = "") {
  return ZarnRequestInfo{cmdid, cgi, body.data(), static_cast<unsigned int>(body.size()), 0, 2, 1};
}

// Callbacks are declared before the networks in each test, so that every network is deleted
// (and its report thread stopped) before its callback goes.
class ZarnNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.Reset(); }
  void TearDown() override { service_.Reset(); }

  // EXPECT_NE rather than ASSERT, because a fatal assertion cannot be used in a function that
  // returns a value. SetCallback is skipped when creation failed.
  NetworkPtr Make(const char* appid, ZarnNetworkCallback* callback) {
    NetworkPtr network(CreateZarnNetwork(appid));
    EXPECT_NE(network, nullptr);
    if (network) network->SetCallback(callback);
    return network;
  }

  FakeService& service_ = FakeService::Instance();
};

TEST_F(ZarnNetworkTest, EachReplyKindReachesTheCallbackOnTheLibraryThread) {
  const std::string garbage = FakeReply::Garbage().body;
  struct Case {
    const char* name;
    FakeReply reply;
    int errcode;
    bool null_data;
    std::string data;
  };
  // "a\0b" checks that data is delivered by length. An error reply gives null data. Error(0) still
  // arrives as kFakeTransportError, since code 0 would read as success. Garbage arrives byte for
  // byte unchanged.
  const Case cases[] = {
      {"response", FakeReply::Response(std::string("a\0b", 3)), 0, false, std::string("a\0b", 3)},
      {"empty response", FakeReply::Response(""), 0, false, ""},
      {"transport error", FakeReply::Error(-13), -13, true, ""},
      {"error 0 is still an error", FakeReply::Error(0), zarn_network::kFakeTransportError, true,
       ""},
      {"garbage", FakeReply::Garbage(), 0, false, garbage},
  };
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  // The command id goes up per case, so each case has its own handler and earlier handlers never
  // answer.
  unsigned int cmdid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.AnswerCmdid("", cmdid, c.reply);
    const std::size_t before = callback.reports().size();
    const unsigned int taskid = network->SendRequest(Info(cmdid++));
    EXPECT_NE(taskid, 0u);
    ASSERT_TRUE(callback.WaitFor(before + 1));
    const Report r = callback.reports().back();
    EXPECT_EQ(r.what, "response");
    EXPECT_EQ(r.id, taskid);
    EXPECT_EQ(r.errcode, c.errcode);
    EXPECT_EQ(r.null_data, c.null_data);
    EXPECT_EQ(r.data, c.data);
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
  // No report is repeated.
  ASSERT_TRUE(service_.WaitIdle());
  // Five cases give five reports, which shows that no reply was delivered twice.
  EXPECT_EQ(callback.reports().size(), std::size(cases));
}

TEST_F(ZarnNetworkTest, RequestIsRecordedAsADeepCopyOfTheDescriptor) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("app", &callback);
  std::string seen_body;
  service_.AnswerCmdid("app", 3111, [&](const FakeRequest& r) {
    seen_body = r.body;
    return FakeReply::Response("ok");
  });
  unsigned int taskid = 0;
  {
    std::string cgi = "/zarn/zarnapp/im/zarnappim_sendmsg";
    std::string body("\x08\x01\x00\xff", 4);
    // Timeout 7000, flags 2 and crypto algorithm 1 are given distinct values, so each field can be
    // checked separately in the record.
    ZarnRequestInfo info{3111, cgi.c_str(), body.data(), 4, 7000, 2, 1};
    taskid = network->SendRequest(info);
    // The sender's buffers change and go right after the call.
    cgi.assign(cgi.size(), 'x');
    body.assign(4, 'y');
  }
  // Waiting is needed because the request is recorded and answered away from the sending thread.
  ASSERT_TRUE(service_.WaitForRequests(1));
  const FakeRequest r = service_.Requests("app").at(0);
  EXPECT_EQ(r.appid, "app");
  EXPECT_EQ(r.taskid, taskid);
  EXPECT_EQ(r.cmdid, 3111u);
  EXPECT_EQ(r.cgi, "/zarn/zarnapp/im/zarnappim_sendmsg");
  EXPECT_EQ(r.body, std::string("\x08\x01\x00\xff", 4));
  // The handler saw the same copied body as the record, not the overwritten buffer.
  EXPECT_EQ(seen_body, r.body);
  EXPECT_EQ(r.timeout, 7000u);
  EXPECT_EQ(r.flags, 2u);
  EXPECT_EQ(r.crypto_algo, 1u);
  // A null path and a null body are recorded as empty.
  network->SendRequest(ZarnRequestInfo{5, nullptr, nullptr, 0, 0, 2, 1});
  ASSERT_TRUE(service_.WaitForRequests(2));
  EXPECT_EQ(service_.Requests().at(1).cgi, "");
  EXPECT_EQ(service_.Requests().at(1).body, "");
}

TEST_F(ZarnNetworkTest, TaskIdsAreUniqueAcrossObjectsAndThreadsAndNeverZero) {
  // Silence keeps 1000 tasks open without any reports while the ids are collected.
  service_.SetDefaultReply(FakeReply::Silence());
  RecordingNetworkCallback callback;
  NetworkPtr a = Make("a", &callback);
  NetworkPtr b = Make("b", &callback);
  std::vector<unsigned int> ids_a;
  std::vector<unsigned int> ids_b;
  std::thread ta([&] {
    for (int i = 0; i < 500; ++i) ids_a.push_back(a->SendRequest(Info(1)));
  });
  std::thread tb([&] {
    for (int i = 0; i < 500; ++i) ids_b.push_back(b->SendRequest(Info(1)));
  });
  ta.join();
  tb.join();
  std::set<unsigned int> all(ids_a.begin(), ids_a.end());
  all.insert(ids_b.begin(), ids_b.end());
  // 1000 distinct ids means that no id was issued twice across the two objects and threads.
  EXPECT_EQ(all.size(), 1000u);
  EXPECT_EQ(all.count(0), 0u);
  // Drops the silent tasks before the objects are deleted.
  a->CancelAllTask();
  b->CancelAllTask();
}

// Every way of dropping a task, against every reply that could still come: nothing arrives
// for the dropped task, while a task sent alongside is answered (so the check is not empty).
TEST_F(ZarnNetworkTest, CancelledTaskGetsNoLateResponse) {
  zarn_test::ScopedManualClock clock;
  enum class Drop { kCancelTask, kCancelAllTask };
  enum class Late { kHeld, kDelayed };
  struct Case {
    const char* name;
    Drop drop;
    Late late;
  };
  const Case cases[] = {
      {"cancel, release", Drop::kCancelTask, Late::kHeld},
      {"cancel all, release", Drop::kCancelAllTask, Late::kHeld},
      {"cancel, delay elapses", Drop::kCancelTask, Late::kDelayed},
      {"cancel all, delay elapses", Drop::kCancelAllTask, Late::kDelayed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.Reset();
    RecordingNetworkCallback callback;
    NetworkPtr network = Make("", &callback);
    const FakeReply late = c.late == Late::kHeld ? FakeReply::Response("late").Held()
                                                 : FakeReply::Response("late").After(1000);
    service_.AnswerCmdid("", 1, late);
    // The control reply is due at the same advance as a delayed late reply, so one advance settles
    // both.
    service_.AnswerCmdid("", 2, FakeReply::Response("control").After(1000));
    const unsigned int dropped = network->SendRequest(Info(1));
    if (c.drop == Drop::kCancelTask) {
      network->CancelTask(dropped);
    } else {
      network->CancelAllTask();
    }
    // The control task is sent after the drop, so CancelAllTask does not cover it.
    const unsigned int control = network->SendRequest(Info(2));
    if (c.late == Late::kHeld) {
      // true: a cancelled task's held reply is still held by the service, and releasing it must
      // reach nobody.
      EXPECT_TRUE(service_.ReleaseHeld(dropped));
    }
    clock.advance(1000);
    ASSERT_TRUE(callback.WaitFor(1));
    ASSERT_TRUE(service_.WaitIdle());
    const std::vector<Report> reports = callback.reports();
    // The control reply is the only report, which shows that the dropped task got nothing.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].id, control);
    EXPECT_EQ(reports[0].data, "control");
  }
}

TEST_F(ZarnNetworkTest, DelayedReplyElapsesOnlyWithTheLooperClock) {
  zarn_test::ScopedManualClock clock;
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("r").After(500));
  network->SendRequest(Info(1));
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(callback.reports().empty());
  // At 499 ms the 500 ms delay has not elapsed; the next 1 ms completes it.
  clock.advance(499);
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(callback.reports().empty());
  clock.advance(1);
  ASSERT_TRUE(service_.WaitIdle());
  ASSERT_EQ(callback.reports().size(), 1u);
  EXPECT_EQ(callback.reports()[0].data, "r");
}

TEST_F(ZarnNetworkTest, HeldReplyWaitsForItsRelease) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Error(-5).Held());
  const unsigned int first = network->SendRequest(Info(1));
  const unsigned int second = network->SendRequest(Info(1));
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(callback.reports().empty());
  // Held tasks are listed in the order they were sent.
  EXPECT_EQ(service_.HeldTasks(), (std::vector<unsigned int>{first, second}));
  // An id that is not held is refused.
  EXPECT_FALSE(service_.ReleaseHeld(first + second));
  EXPECT_TRUE(service_.ReleaseHeld(second));
  // A task can be released only once.
  EXPECT_FALSE(service_.ReleaseHeld(second));
  ASSERT_TRUE(callback.WaitFor(1));
  // Reports follow release order, not send order: the second task is answered first.
  EXPECT_EQ(callback.reports()[0].id, second);
  EXPECT_EQ(callback.reports()[0].errcode, -5);
  // The return value counts the tasks released, here only the first.
  EXPECT_EQ(service_.ReleaseAllHeld(), 1u);
  ASSERT_TRUE(callback.WaitFor(2));
  EXPECT_EQ(callback.reports()[1].id, first);
}

TEST_F(ZarnNetworkTest, SilenceAndUnansweredRequests) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Silence().Held());
  network->SendRequest(Info(1));
  // Nobody answers command 2: the default reply is a transport error.
  const unsigned int unanswered = network->SendRequest(Info(2));
  ASSERT_TRUE(callback.WaitFor(1));
  ASSERT_TRUE(service_.WaitIdle());
  ASSERT_EQ(callback.reports().size(), 1u);
  EXPECT_EQ(callback.reports()[0].id, unanswered);
  EXPECT_EQ(callback.reports()[0].errcode, zarn_network::kFakeErrorNoHandler);
  // A silent reply, even one marked held, leaves no held task and no report; the cancel below ends
  // the open task.
  EXPECT_TRUE(service_.HeldTasks().empty());
  network->CancelAllTask();
}

TEST_F(ZarnNetworkTest, SetCallbackNullWaitsForTheRunningReport) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("first"));
  service_.AnswerCmdid("", 2, FakeReply::Response("second"));
  EXPECT_FALSE(zarn_network_test::DetachReturnsWhileReportRuns(
      &callback, [&] { network->SendRequest(Info(1)); }, [&] { network->SetCallback(nullptr); }));
  // Detached: later answers and pushes reach nobody.
  network->SendRequest(Info(2));
  service_.PushNotify("", 9, "x", FakePushFilter::kAll);
  ASSERT_TRUE(service_.WaitIdle());
  ASSERT_EQ(callback.reports().size(), 1u);
  EXPECT_EQ(callback.reports()[0].data, "first");
}

TEST_F(ZarnNetworkTest, SetCallbackAndDeleteFromInsideAReportDoNotDeadlock) {
  struct Case {
    const char* name;
    bool delete_object;
  };
  for (const Case c : {Case{"SetCallback(nullptr)", false}, Case{"DeleteZarnNetwork", true}}) {
    SCOPED_TRACE(c.name);
    service_.Reset();
    RecordingNetworkCallback callback;
    ZarnNetwork* network = CreateZarnNetwork("");
    // Runs on the report thread, so the detach, and in the second case the delete, happen inside
    // the report.
    callback.on_report = [&](const Report&) {
      if (c.delete_object) {
        network->SetCallback(nullptr);
        DeleteZarnNetwork(network);
      } else {
        network->SetCallback(nullptr);
      }
    };
    network->SetCallback(&callback);
    EXPECT_EQ(service_.PushNotify("", 1, "a", FakePushFilter::kAll), 1u);
    if (c.delete_object) {
      // The delete happens on the report thread, so the test waits for its recorded call instead
      // of deleting.
      ASSERT_TRUE(service_.WaitForCalls(FakeCall::Op::kDelete, 1));
    } else {
      // The object is now detached, so this push reaches no one.
      service_.PushNotify("", 2, "b", FakePushFilter::kAll);
      ASSERT_TRUE(service_.WaitIdle());
      DeleteZarnNetwork(network);
    }
    ASSERT_TRUE(callback.WaitFor(1));
    EXPECT_EQ(callback.reports().size(), 1u);
    // Either way, the object is gone by the time the checks run.
    EXPECT_EQ(service_.NetworkCount(""), 0u);
  }
}

TEST_F(ZarnNetworkTest, ReportsOfOneObjectComeOneAtATimeInOrder) {
  RecordingNetworkCallback callback;
  // Yielding inside each report widens the window in which a second report could overlap.
  callback.on_report = [](const Report&) { std::this_thread::yield(); };
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("r"));
  std::vector<unsigned int> expected;
  // Responses come from a second thread while the notifies are pushed, so the two kinds
  // interleave.
  std::thread sender([&] {
    for (int i = 0; i < 100; ++i) network->SendRequest(Info(1));
  });
  for (unsigned int i = 0; i < 100; ++i) {
    service_.PushNotify("", i, "n", FakePushFilter::kAll);
    expected.push_back(i);
  }
  sender.join();
  // 100 responses plus 100 notifies.
  ASSERT_TRUE(callback.WaitFor(200));
  // A maximum of 1 shows that no two reports of one object ever ran at once.
  EXPECT_EQ(callback.max_concurrent(), 1);
  std::vector<unsigned int> notified;
  for (const Report& r : callback.reports()) {
    if (r.what == "notify") notified.push_back(r.id);
  }
  // Notifies keep the order in which they were pushed.
  EXPECT_EQ(notified, expected);
}

// The same checks for both kinds of push.
TEST_F(ZarnNetworkTest, PushesReachOnlyTheirApplicationIdAndItsSubscribers) {
  struct Kind {
    const char* what;
    std::size_t (FakeService::*push)(const std::string&, unsigned int, const std::string&,
                                     FakePushFilter);
    void (ZarnNetwork::*subscribe)(const unsigned int*, unsigned int);
    void (ZarnNetwork::*unsubscribe)(const unsigned int*, unsigned int);
  };
  const Kind kinds[] = {
      {"notify", &FakeService::PushNotify, &ZarnNetwork::SubscribeNotifyCmdids,
       &ZarnNetwork::UnsubscribeNotifyCmdids},
      {"sync", &FakeService::PushSyncMessage, &ZarnNetwork::SubscribeSyncMessageTypes,
       &ZarnNetwork::UnsubscribeSyncMessageTypes},
  };
  for (const Kind& k : kinds) {
    SCOPED_TRACE(k.what);
    service_.Reset();
    RecordingNetworkCallback cb_a;
    RecordingNetworkCallback cb_b;
    RecordingNetworkCallback cb_a2;
    NetworkPtr a = Make("app_a", &cb_a);
    NetworkPtr b = Make("app_b", &cb_b);
    NetworkPtr a2 = Make("app_a", &cb_a2);  // same id, subscribes nothing
    const unsigned int ids[] = {3490, 7};
    ((*a).*k.subscribe)(ids, 2);
    ((*b).*k.subscribe)(ids, 1);
    auto push = [&](const std::string& appid, unsigned int id, const std::string& data,
                    FakePushFilter filter = FakePushFilter::kSubscribed) {
      return (service_.*k.push)(appid, id, data, filter);
    };
    // Tracing the counts: "app_a" 3490 reaches only a, since a2 subscribes nothing. "app_b" 7
    // reaches no one. "app_c" has no objects. kAll reaches a and a2, making 2. After a drops 3490,
    // only its subscription to 7 remains.
    EXPECT_EQ(push("app_a", 3490, std::string("a\0", 2)), 1u);
    EXPECT_EQ(push("app_b", 3490, "b"), 1u);
    EXPECT_EQ(push("app_b", 7, "not subscribed by b"), 0u);
    EXPECT_EQ(push("app_c", 3490, "nobody"), 0u);
    EXPECT_EQ(push("app_a", 11, "everyone", FakePushFilter::kAll), 2u);
    ((*a).*k.unsubscribe)(ids, 1);
    EXPECT_EQ(push("app_a", 3490, "unsubscribed"), 0u);
    EXPECT_EQ(push("app_a", 7, "still subscribed"), 1u);
    ASSERT_TRUE(service_.WaitIdle());

    auto seen = [&](const RecordingNetworkCallback& cb) {
      std::vector<std::pair<unsigned int, std::string>> out;
      for (const Report& r : cb.reports()) {
        EXPECT_EQ(r.what, k.what);
        out.emplace_back(r.id, r.data);
      }
      return out;
    };
    using Seen = std::vector<std::pair<unsigned int, std::string>>;
    EXPECT_EQ(seen(cb_a),
              (Seen{{3490, std::string("a\0", 2)}, {11, "everyone"}, {7, "still subscribed"}}));
    EXPECT_EQ(seen(cb_b), (Seen{{3490, "b"}}));
    EXPECT_EQ(seen(cb_a2), (Seen{{11, "everyone"}}));
  }
}

TEST_F(ZarnNetworkTest, SubscriptionsAndSessionTimeoutArePerApplicationId) {
  RecordingNetworkCallback cb_a;
  RecordingNetworkCallback cb_b;
  NetworkPtr a = Make("app_a", &cb_a);
  NetworkPtr b = Make("app_b", &cb_b);
  const unsigned int notify[] = {3490};
  const unsigned int sync[] = {5, 6};
  a->SubscribeNotifyCmdids(notify, 1);
  a->SubscribeSyncMessageTypes(sync, 2);
  EXPECT_EQ(service_.NotifySubscriptions("app_a"), (std::set<unsigned int>{3490}));
  EXPECT_EQ(service_.SyncSubscriptions("app_a"), (std::set<unsigned int>{5, 6}));
  EXPECT_TRUE(service_.NotifySubscriptions("app_b").empty());
  // Calls(op) lists only calls of that operation.
  const std::vector<FakeCall> calls = service_.Calls(FakeCall::Op::kSubscribeSync);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].appid, "app_a");
  EXPECT_EQ(calls[0].ids, (std::vector<unsigned int>{5, 6}));

  // Returns the number of objects reached: only the one object of "app_b".
  EXPECT_EQ(service_.AppSessionTimeout("app_b"), 1u);
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(cb_a.reports().empty());
  ASSERT_EQ(cb_b.reports().size(), 1u);
  EXPECT_EQ(cb_b.reports()[0].what, "app_timeout");
}

// An adapter that stores its response function after SendRequest returns, under a lock that its
// response handler also takes: with early replies the handler always runs first and must
// still find the function.
TEST_F(ZarnNetworkTest, EarlyReplyMeetsTheSenderBeforeItStores) {
  class Adapter : public RecordingNetworkCallback {
   public:
    std::mutex mutex;
    std::map<unsigned int, std::string> tasks;
    std::atomic<int> found{0};
    std::atomic<int> lost{0};
    void OnReceiveResponse(unsigned int taskid, int errcode, const char* data,
                           unsigned int length) override {
      {
        // The handler waits here while the sender holds this mutex across SendRequest and the
        // store.
        std::lock_guard<std::mutex> lock(mutex);
        (tasks.erase(taskid) == 1 ? found : lost)++;
      }
      RecordingNetworkCallback::OnReceiveResponse(taskid, errcode, data, length);
    }
  } adapter;
  NetworkPtr network = Make("", &adapter);
  service_.AnswerCmdid("", 1, FakeReply::Response("early").Early());
  for (int i = 0; i < 50; ++i) {
    // The lock stays held across SendRequest and the store. An early send may therefore wait for
    // its response to begin but not to finish, or this loop would deadlock.
    std::lock_guard<std::mutex> lock(adapter.mutex);
    const unsigned int id = network->SendRequest(Info(1));
    adapter.tasks[id] = "stored";
  }
  ASSERT_TRUE(adapter.WaitFor(50));
  // All 50 handlers found their task, so each ran after its store.
  EXPECT_EQ(adapter.found, 50);
  EXPECT_EQ(adapter.lost, 0);
}

// Once an early send has returned, its response is under way: a cancel can no longer stop it
// (with an immediate reply it could, now and then).
TEST_F(ZarnNetworkTest, EarlySendReturnsOnlyOnceItsResponseHasBegun) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("early").Early());
  constexpr std::size_t kSends = 20;
  for (std::size_t i = 1; i <= kSends; ++i) {
    // A cancel made right after an early send cannot stop the response, so report i arrives each
    // time.
    network->CancelTask(network->SendRequest(Info(1)));
    ASSERT_TRUE(service_.WaitIdle());
    ASSERT_EQ(callback.reports().size(), i);
  }
}

// Behind a running report an early send does not wait (it would wait for a report that may be
// waiting for the sender), and its response still comes after the running one.
TEST_F(ZarnNetworkTest, EarlySendBehindARunningReportDoesNotWait) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("early").Early());
  Gate busy;
  Gate release;
  callback.on_report = [&](const Report& r) {
    if (r.what == "notify") {
      busy.Open();
      release.Wait();
    }
  };
  service_.PushNotify("", 9, "busy", FakePushFilter::kAll);
  ASSERT_TRUE(busy.Wait());
  // The notify report is blocked, so this send must return without waiting for its response to
  // begin.
  network->SendRequest(Info(1));
  release.Open();
  ASSERT_TRUE(callback.WaitFor(2));
  EXPECT_EQ(callback.reports()[0].what, "notify");
  // The early response still comes after the notify that was running.
  EXPECT_EQ(callback.reports()[1].data, "early");
}

TEST_F(ZarnNetworkTest, EarlySendFromInsideAReportActsAsImmediate) {
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("early").Early());
  callback.on_report = [&](const Report& r) {
    // The send runs inside a report, where waiting for its own response to begin could never end.
    if (r.what == "notify") network->SendRequest(Info(1));
  };
  service_.PushNotify("", 9, "n", FakePushFilter::kAll);
  ASSERT_TRUE(callback.WaitFor(2));
  EXPECT_EQ(callback.reports()[1].data, "early");
}

TEST_F(ZarnNetworkTest, DeletingAnObjectDropsItsPendingReplies) {
  zarn_test::ScopedManualClock clock;
  RecordingNetworkCallback callback;
  NetworkPtr network = Make("", &callback);
  service_.AnswerCmdid("", 1, FakeReply::Response("held").Held());
  service_.AnswerCmdid("", 2, FakeReply::Response("delayed").After(10));
  network->SendRequest(Info(1));
  network->SendRequest(Info(2));
  network.reset();
  // Deleting the object dropped its held reply, so nothing remains to release.
  EXPECT_EQ(service_.ReleaseAllHeld(), 0u);
  // The dropped delayed reply must not fire when its time comes.
  clock.advance(10);
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_TRUE(callback.reports().empty());
  EXPECT_EQ(service_.NetworkCount(""), 0u);
}

TEST_F(ZarnNetworkTest, CreationCanFailAndNeedsAnApplicationId) {
  // A null application id is refused, even without a forced failure.
  EXPECT_EQ(CreateZarnNetwork(nullptr), nullptr);
  service_.SetCreateFails(true);
  EXPECT_EQ(CreateZarnNetwork(""), nullptr);
  // A failed creation records no call.
  EXPECT_TRUE(service_.Calls().empty());
  // Reset clears the forced failure.
  service_.Reset();
  NetworkPtr network(CreateZarnNetwork(""));
  EXPECT_NE(network, nullptr);
  // Deleting null records nothing and leaves the live object counted.
  DeleteZarnNetwork(nullptr);  // no effect
  EXPECT_EQ(service_.NetworkCount(""), 1u);
}

TEST_F(ZarnNetworkTest, SessionUinsAndLifecycleCallsAreRecordedInOrder) {
  RecordingNetworkCallback callback;
  ZarnNetwork* network = CreateZarnNetwork("app");
  network->SetCallback(&callback);
  EXPECT_EQ(network->GetRealUin(), 0ul);
  // The largest 64-bit value shows that the uin is passed back without truncation.
  service_.SetUins("app", 18446744073709551615ul, 42);
  EXPECT_EQ(network->GetRealUin(), 18446744073709551615ul);
  EXPECT_EQ(network->GetShowUin(), 42ul);
  const std::string session("\x0a\x00\x10", 3);
  network->UpdateSession(session.data(), 3, 3);
  // Silence keeps the task open, so the cancel below acts on a live task.
  service_.SetDefaultReply(FakeReply::Silence());
  const unsigned int taskid = network->SendRequest(Info(1));
  network->CancelTask(taskid);
  // The order in which an adapter lets go of its object.
  network->SetCallback(nullptr);
  network->CancelAllTask();
  DeleteZarnNetwork(network);

  using Op = FakeCall::Op;
  const std::vector<FakeCall> calls = service_.Calls();
  std::vector<Op> ops;
  for (const FakeCall& c : calls) {
    EXPECT_EQ(c.appid, "app");
    ops.push_back(c.op);
  }
  // Uin reads do not appear here: only the listed operations are recorded.
  EXPECT_EQ(ops,
            (std::vector<Op>{Op::kCreate, Op::kSetCallback, Op::kUpdateSession, Op::kSendRequest,
                             Op::kCancelTask, Op::kSetCallback, Op::kCancelAllTask, Op::kDelete}));
  EXPECT_TRUE(calls[1].has_callback);
  EXPECT_EQ(calls[2].bytes, session);
  EXPECT_EQ(calls[2].kind, 3);
  // The send and cancel records carry the task id.
  EXPECT_EQ(calls[3].ids, (std::vector<unsigned int>{taskid}));
  EXPECT_EQ(calls[4].ids, (std::vector<unsigned int>{taskid}));
  // The second SetCallback record shows the detach.
  EXPECT_FALSE(calls[5].has_callback);
}

}  // namespace
