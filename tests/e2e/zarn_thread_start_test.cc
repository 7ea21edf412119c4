// Starting either half when a thread cannot be started (a thread limit, an address-space limit):
// the k-th thread start of the process fails, through the exports. `Init` then fails cleanly,
// undoes what it did, and a later `Init` works once threads can be started again. Each case
// runs in a process of its own (ctest), since the threads a start made stay for the process.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/scope_end.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_interface.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::DevEvent;
using zarn_test::SysCall;
using zarn_test::SysFault;

constexpr char kAppId[] = "app-threads";
constexpr char kDevNoLooper[] = "code = -305";
constexpr char kImNoLooper[] = "code = -420";

// While it lives, the k-th thread start of the process from its construction fails with EAGAIN,
// as at a thread limit: that start alone, or it and every later one.
class ThreadStartFailure {
 public:
  explicit ThreadStartFailure(unsigned long k, bool and_later = false) {
    SysFault::Arm(SysCall::kThread, k, and_later);
  }
  ~ThreadStartFailure() { SysFault::Disarm(); }
  ThreadStartFailure(const ThreadStartFailure&) = delete;
  ThreadStartFailure& operator=(const ThreadStartFailure&) = delete;

  // The thread starts asked for so far, failed ones included.
  unsigned long starts() const { return SysFault::Counts()[static_cast<int>(SysCall::kThread)]; }
  // Whether the k-th was reached, and so failed.
  bool met() const { return SysFault::Met(); }
};

class ImLoginRecorder : public ZarnImAppCallback, public zarn_test::EventLog<int> {
 public:
  void OnImLoginComplete(int error) override { Add(error); }
};

class ThreadStartTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    service_.Reset();
    const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
    for (unsigned int cmdid :
         {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
      service_.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
    }
    service_.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                         FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-threads")));
    service_.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                         FakeReply::Response(zarn_test::ImProfileReply("Threads")));
    // The network stand-in's application object starts its thread on first use; the closed
    // library's is not ours to count.
    GetZarnAppInterface();
  }
  // The halves stop before the callbacks the cases registered go (`kept_` is a member): a case
  // that fails a wait returns with reports on their way.
  void TearDown() override {
    DestroyImAppInterface(kAppId);
    DestroyZarnDevInterface(GetZarnDevInterface());
    service_.Reset();
  }

  FakeService& service_ = FakeService::Instance();
  zarn_test::TempDir dir_;
  zarn_test::KeptObjects kept_;
};

// The device starts its looper, the default executor, the redelivery thread (which posts again
// what a shortage of memory kept from being posted) and its network object's thread: a start
// that fails at the first three starts nothing and says so; one that fails at the network
// object's runs without one. Either way the next start after a stop logs in and hears the
// long-lived connection.
TEST_P(ThreadStartTest, TheDeviceHalfStartsAgainOnceThreadsCanStart) {
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir_.path());
  auto& recorder = kept_.Make<zarn_test::DevCallbackRecorder>();
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&recorder);
  {
    zarn_test::CaptureAppender capture(4);
    const ThreadStartFailure failure(GetParam());
    dev->Init(param);
    const bool started = !capture.contains(kDevNoLooper);
    EXPECT_EQ(started, GetParam() > 3) << failure.starts() << " thread starts";
    EXPECT_EQ(service_.Calls(FakeCall::Op::kAppInit).size(),
              service_.Calls(FakeCall::Op::kAppUninit).size() + (started ? 1 : 0));
    if (!started) {
      EXPECT_EQ(service_.NetworkCount(""), 0u);
    }
  }
  dev->Uninit();

  dev->Init(param);
  EXPECT_EQ(service_.NetworkCount(""), 1u);
  dev->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogin)[0].code, 0);
  ASSERT_TRUE(service_.LonglinkConnected());
  EXPECT_TRUE(recorder.WaitFor(DevEvent::Kind::kLonglink));
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

// An IM id starts the request and the dispatch looper, the default executor, the redelivery
// thread and its network object's thread.
TEST_P(ThreadStartTest, AnImIdStartsAgainOnceThreadsCanStart) {
  auto& recorder = kept_.Make<ImLoginRecorder>();
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  {
    zarn_test::CaptureAppender capture(4);
    const ThreadStartFailure failure(GetParam());
    im->Init(dir_.path());
    const bool started = !capture.contains(kImNoLooper);
    EXPECT_EQ(started, GetParam() > 4) << failure.starts() << " thread starts";
    EXPECT_EQ(im->AppAccount() != nullptr, started);
    if (!started) {
      EXPECT_EQ(service_.NetworkCount(kAppId), 0u);
    }
  }
  im->Uninit();

  im->Init(dir_.path());
  EXPECT_EQ(service_.NetworkCount(kAppId), 1u);
  im->SetCallback(&recorder);
  im->StartImLogin();
  ASSERT_TRUE(recorder.WaitForSize(1));
  EXPECT_EQ(recorder.Events(), std::vector<int>{0});
  im->Uninit();
  DestroyImAppInterface(kAppId);
}

INSTANTIATE_TEST_SUITE_P(KthStartFails, ThreadStartTest, ::testing::Range(1, 7));

// In a process where the network library's application object is not yet made, the device's
// first thread start is that object's: GetZarnAppInterface gives null, Init fails with the code
// and a later Init makes it and logs in.
TEST(ThreadStartFirstTest, TheDeviceHalfStartsAgainWhenTheLibraryCouldNotStart) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  service.AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  const zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  zarn_test::DevCallbackRecorder recorder;
  // Stops the device before the recorder goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&recorder);
  {
    zarn_test::CaptureAppender capture(4);
    const ThreadStartFailure failure(1);
    dev->Init(param);
    EXPECT_TRUE(capture.contains(kDevNoLooper));
    EXPECT_TRUE(failure.met());
    EXPECT_TRUE(service.Calls(FakeCall::Op::kAppInit).empty());
  }
  dev->Uninit();

  dev->Init(param);
  EXPECT_EQ(service.NetworkCount(""), 1u);
  dev->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogin)[0].code, 0);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

// Once a start has succeeded, nothing the halves do needs a new thread: replies reach their
// continuations on threads that exist, and no thread of the network library is the first to
// ask for one, where a failure would end the process.
TEST(ThreadStartAfterInitTest, BothHalvesWorkWhenNoFurtherThreadCanStart) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  GetZarnAppInterface();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  service.AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  service.AnswerCmdid("", zarn_test::kLogoutCmdid, FakeReply::Response(zarn_test::LogoutReply(0)));
  service.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-threads")));
  service.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Threads")));
  const zarn_test::TempDir dir;
  zarn_test::DevCallbackRecorder dev_recorder;
  ImLoginRecorder im_recorder;
  // Stops both halves before the recorders go, also when a failed check ends the test.
  const zarn_test::ScopeEnd stop([] {
    DestroyImAppInterface(kAppId);
    DestroyZarnDevInterface(GetZarnDevInterface());
  });
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&dev_recorder);
  dev->Init(zarn_test::MakeDevInitParameter(dir.path()));
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  im->Init(dir.path());
  im->SetCallback(&im_recorder);
  {
    const ThreadStartFailure failure(1, /*and_later=*/true);
    dev->StartDevLogin();
    im->StartImLogin();
    ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kLogin));
    EXPECT_EQ(dev_recorder.Events(DevEvent::Kind::kLogin)[0].code, 0);
    dev->Logout();
    ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kLogout));
    EXPECT_EQ(dev_recorder.Events(DevEvent::Kind::kLogout)[0].code, 0);
    ASSERT_TRUE(im_recorder.WaitForSize(1));
    EXPECT_EQ(im_recorder.Events(), std::vector<int>{0});
    EXPECT_FALSE(failure.met()) << "a thread was asked for after Init";
  }
  im->Uninit();
  DestroyImAppInterface(kAppId);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

// A half that is not started, in a process where no thread can start yet: no looper can be had to
// make its report on, so the report comes inside the call, the last resort, once; once threads
// can start, the first such call starts the half's looper and the report comes there.
TEST(ThreadStartNotStartedTest, WithoutAThreadTheReportComesOnceInsideTheCall) {
  FakeService::Instance().Reset();
  zarn_test::DevCallbackRecorder dev_recorder;
  ImLoginRecorder im_recorder;
  // Stops both halves before the recorders go, also when a failed check ends the test.
  const zarn_test::ScopeEnd stop([] {
    DestroyImAppInterface(kAppId);
    DestroyZarnDevInterface(GetZarnDevInterface());
  });
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&dev_recorder);
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  im->SetCallback(&im_recorder);
  {
    zarn_test::CaptureAppender capture(4);
    const ThreadStartFailure failure(1, /*and_later=*/true);
    dev->StartDevLogin();
    im->StartImLogin();
    EXPECT_TRUE(failure.met());
    EXPECT_TRUE(capture.contains("the report is made inside the call"));
    const std::vector<DevEvent> told = dev_recorder.Events();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].code, kZarnDevErrNotStarted);
    EXPECT_EQ(told[0].thread, std::this_thread::get_id());
    EXPECT_EQ(im_recorder.Events(), std::vector<int>{kZarnImErrNotStarted});
  }
  dev->StartDevLogin();
  ASSERT_TRUE(dev_recorder.WaitFor(DevEvent::Kind::kLogin, 2));
  EXPECT_NE(dev_recorder.Events()[1].thread, std::this_thread::get_id());
  im->StartImLogin();
  ASSERT_TRUE(im_recorder.WaitForSize(2));
  EXPECT_EQ(im_recorder.Events(), (std::vector<int>{kZarnImErrNotStarted, kZarnImErrNotStarted}));
  DestroyImAppInterface(kAppId);
  DestroyZarnDevInterface(dev);
  EXPECT_EQ(dev_recorder.Events().size(), 2u);
}

}  // namespace
