/*
 * Tests the single ZarnAppInterface object through the service's records and events. It checks
 * that the object is process-wide, that each call is recorded in order with its exact bytes, and
 * that longlink and session events reach the callback only between Init and Stop. It also checks
 * that Stop and SetCallback(nullptr) wait for an event that is running, yet do not deadlock when
 * called from inside one. The service is reset around every test, because neither object goes away
 * between tests.
 */
#include "zarn_network/zarn_app_interface.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/platform/zarn_network/report_recorder.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeService;
using zarn_network_test::RecordingAppCallback;
using zarn_network_test::Report;

// The application object is process-wide: every test leaves it stopped and without callback.
class ZarnAppInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override { service_.Reset(); }
  void TearDown() override {
    app_->Stop();
    app_->SetCallback(nullptr);
    service_.Reset();
  }

  ZarnAppInterface* app_ = GetZarnAppInterface();
  FakeService& service_ = FakeService::Instance();
};

TEST_F(ZarnAppInterfaceTest, OneObjectForTheProcess) {
  EXPECT_NE(app_, nullptr);
  EXPECT_EQ(GetZarnAppInterface(), app_);
}

TEST_F(ZarnAppInterfaceTest, CallsAreRecordedInOrderWithTheirBytes) {
  RecordingAppCallback callback;
  // The configuration ends in a zero byte, so the record must keep all 7 bytes rather than stop at
  // the first zero.
  const std::string conf("\x0a\x03/tmp\x00", 7);
  const std::string session("\x10\x01", 2);
  const std::string proxy("\x0a\x00\x12\x01p", 5);
  app_->SetCallback(&callback);
  app_->Init(conf.data(), static_cast<unsigned int>(conf.size()));
  // The third argument is recorded as the call's `kind`, as checked below.
  app_->UpdateSession(session.data(), 2, 1);
  app_->SetProxyInfo(proxy.data(), 5);
  app_->Stop();
  app_->Uninit();

  using Op = FakeCall::Op;
  const std::vector<FakeCall> calls = service_.Calls();
  std::vector<Op> ops;
  for (const FakeCall& c : calls) ops.push_back(c.op);
  ASSERT_EQ(ops, (std::vector<Op>{Op::kAppSetCallback, Op::kAppInit, Op::kAppUpdateSession,
                                  Op::kAppSetProxyInfo, Op::kAppStop, Op::kAppUninit}));
  EXPECT_TRUE(calls[0].has_callback);
  EXPECT_EQ(calls[1].bytes, conf);
  EXPECT_EQ(calls[2].bytes, session);
  EXPECT_EQ(calls[2].kind, 1);
  EXPECT_EQ(calls[3].bytes, proxy);
}

TEST_F(ZarnAppInterfaceTest, EventsReachTheCallbackOnlyBetweenInitAndStop) {
  RecordingAppCallback callback;
  app_->SetCallback(&callback);
  // Before Init there is no started object, so the event is not delivered and the call returns
  // false.
  EXPECT_FALSE(service_.LonglinkConnected());
  app_->Init("", 0);
  EXPECT_TRUE(service_.LonglinkConnected());
  // The embedded zero checks that session data reaches the callback by length.
  EXPECT_TRUE(service_.SessionTimeout(std::string("s\0t", 3)));
  EXPECT_TRUE(service_.LonglinkDisconnected());
  ASSERT_TRUE(callback.WaitFor(3));
  app_->Stop();
  EXPECT_FALSE(service_.LonglinkConnected());
  app_->Init("", 0);  // a restart reports again
  EXPECT_TRUE(service_.LonglinkConnected());
  ASSERT_TRUE(callback.WaitFor(4));
  // Waiting for idle first ensures that no extra report arrives after the list is read.
  ASSERT_TRUE(service_.WaitIdle());

  const std::vector<Report> reports = callback.reports();
  std::vector<std::string> what;
  for (const Report& r : reports) {
    what.push_back(r.what);
    // Every event is delivered on a library thread, never on the calling one.
    EXPECT_NE(r.thread, std::this_thread::get_id());
  }
  EXPECT_EQ(what, (std::vector<std::string>{"connected", "session_timeout", "disconnected",
                                            "connected"}));
  EXPECT_EQ(reports[1].data, std::string("s\0t", 3));
}

TEST_F(ZarnAppInterfaceTest, StopAndSetCallbackNullWaitForTheRunningEvent) {
  struct Case {
    const char* name;
    void (*detach)(ZarnAppInterface*);
  };
  const Case cases[] = {
      {"Stop", [](ZarnAppInterface* app) { app->Stop(); }},
      {"SetCallback(nullptr)", [](ZarnAppInterface* app) { app->SetCallback(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingAppCallback callback;
    app_->SetCallback(&callback);
    app_->Init("", 0);
    // false means the detach stayed blocked for the whole 200 ms watch while the connected report
    // waited at its gate.
    EXPECT_FALSE(zarn_network_test::DetachReturnsWhileReportRuns(
        &callback, [&] { service_.LonglinkConnected(); }, [&] { c.detach(app_); }));
    // The object is now detached or stopped, so this event reaches no one and only the one
    // connected report remains.
    service_.LonglinkDisconnected();
    ASSERT_TRUE(service_.WaitIdle());
    EXPECT_EQ(callback.reports().size(), 1u);
    // The callback is local to the loop, so the object is stopped and detached before the callback
    // is destroyed at the end of the iteration.
    app_->Stop();
    app_->SetCallback(nullptr);
  }
}

TEST_F(ZarnAppInterfaceTest, StopFromInsideAnEventDoesNotDeadlock) {
  RecordingAppCallback callback;
  // Stop runs on the event's own thread, inside the report.
  callback.on_report = [&](const Report&) { app_->Stop(); };
  app_->SetCallback(&callback);
  app_->Init("", 0);
  service_.LonglinkConnected();
  ASSERT_TRUE(callback.WaitFor(1));
  // After the inner Stop, the object no longer takes events, so the call returns false.
  EXPECT_FALSE(service_.LonglinkDisconnected());
  ASSERT_TRUE(service_.WaitIdle());
  EXPECT_EQ(callback.reports().size(), 1u);
}

}  // namespace
