// The device half as an application meets it: libzarn.so's exports and public headers, the
// message classes it exports, and the network stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/account_copy.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/env_number.h"
#include "tests/support/live_allocations.h"
#include "tests/support/scope_end.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_network.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;
using zarn_test::kLogoutCmdid;

constexpr char kEchoCgi[] = "/device/echo";

std::string SavedDeviceId(const std::string& account_file) {
  return zarn_test::AccountValue(account_file, "kZarnDevKeyDeviceId");
}

TEST(ZarnDevE2eTest, LogsInRelaysARequestLogsOutAndStartsAgain) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  service.AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  service.AnswerCmdid("", kLogoutCmdid, FakeReply::Response(zarn_test::LogoutReply(0)));
  service.AnswerCgi("", kEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo:" + request.body);
  });

  zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  const std::string account_file = dir.path() + "/zarn_cache/sn-0001/dev_account.ini";
  zarn_test::DevCallbackRecorder recorder;
  // Stops the device before the recorder goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  ZarnDevInterface* dev = GetZarnDevInterface();
  ASSERT_NE(dev, nullptr);
  dev->SetCallback(&recorder);

  dev->Init(param);
  const std::string device_id = SavedDeviceId(account_file);
  EXPECT_EQ(device_id.size(), 64u);
  EXPECT_EQ(device_id.find_first_not_of("0123456789abcdef"), std::string::npos) << device_id;
  EXPECT_EQ(dev->GetAccountState(), 3);

  dev->StartDevLogin();
  EXPECT_EQ(dev->GetAccountState(), 1);
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogin)[0].code, 0);
  EXPECT_EQ(dev->GetAccountState(), 2);
  EXPECT_EQ(dev->GetZarnId(), parts.acct.username());
  EXPECT_EQ(dev->GetToken(), parts.auth.thirdtoken());
  EXPECT_EQ(dev->GetRealUin(), parts.auth.uin());

  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_crypto_algo(3);
  request.set_body(std::string("ping\0pong", 9));
  const unsigned int taskid = dev->SendDevRequest(request);
  EXPECT_NE(taskid, 0u);
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kResponse));
  const DevEvent response = recorder.Events(DevEvent::Kind::kResponse)[0];
  EXPECT_EQ(response.taskid, taskid);
  EXPECT_EQ(response.code, 0);
  EXPECT_EQ(response.body, "echo:" + request.body());
  const FakeRequest sent = service.Requests("").back();
  EXPECT_EQ(sent.cmdid, 2001u);
  EXPECT_EQ(sent.crypto_algo, 3u);
  EXPECT_EQ(sent.body, request.body());

  dev->Logout();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogout));
  EXPECT_EQ(recorder.Events(DevEvent::Kind::kLogout)[0].code, 0);
  EXPECT_EQ(dev->GetAccountState(), 0);
  EXPECT_EQ(dev->GetZarnId(), "");

  dev->Uninit();
  const std::size_t events = recorder.Events().size();
  EXPECT_EQ(service.Calls(FakeCall::Op::kAppStop).size(), 1u);
  EXPECT_EQ(service.NetworkCount(""), 0u);

  // A second start in the same process starts the network library again and keeps the device
  // id; the logout cleared the Zarn id, so the device counts as never logged in.
  dev->Init(param);
  EXPECT_EQ(service.Calls(FakeCall::Op::kAppInit).size(), 2u);
  EXPECT_EQ(SavedDeviceId(account_file), device_id);
  EXPECT_EQ(dev->GetAccountState(), 3);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  EXPECT_EQ(recorder.Events().size(), events);
}

// An application that stops the device inside its login report and tells its own thread, which
// destroys the device and starts a new one as soon as that stop has returned. The report is
// recorded first, so the test has seen it once the stop is announced.
class StoppingInTheLoginReport : public zarn_test::DevCallbackRecorder {
 public:
  // The next login report stops `dev`.
  void StopOnNextLogin(ZarnDevInterface* dev) {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = false;
    to_stop_ = dev;
  }
  // Waits until the report's `Uninit` has returned; false on time-out.
  bool WaitStopped() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, zarn_test::kWaitCeiling, [this] { return stopped_; });
  }

  void OnDevLoginComplete(int code) override {
    DevCallbackRecorder::OnDevLoginComplete(code);
    ZarnDevInterface* dev = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      std::swap(dev, to_stop_);
    }
    if (dev == nullptr) return;
    dev->Uninit();
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cond_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  ZarnDevInterface* to_stop_ = nullptr;
  bool stopped_ = false;
};

// The application's thread restarts the device while the login report that stopped it is still
// ending on the device looper: the new start connects to the login manager's signals while the
// old emission lets go of the connections it had. Every round's login is reported once, so the
// connection made during the old emission is the one the next login reaches. ZARN_RESTART_ROUNDS
// runs more rounds than the quick default.
TEST(ZarnDevE2eTest, TheApplicationThreadRestartsAsSoonAsAStopInsideTheLoginReportReturns) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  zarn_test::AnswerEveryLogin(zarn_test::SampleLoginParts());
  zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  StoppingInTheLoginReport app;
  // Stops the device before the callback goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  const unsigned long rounds = zarn_test::EnvNumber("ZARN_RESTART_ROUNDS", 200);
  for (unsigned long round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    ZarnDevInterface* dev = GetZarnDevInterface();
    dev->SetCallback(&app);
    dev->Init(param);
    app.StopOnNextLogin(dev);
    dev->StartDevLogin();
    ASSERT_TRUE(app.WaitStopped());
    DestroyZarnDevInterface(dev);
  }
  const std::vector<DevEvent> logins = app.Events(DevEvent::Kind::kLogin);
  EXPECT_EQ(logins.size(), rounds);
  for (const DevEvent& login : logins) EXPECT_EQ(login.code, 0);
}

// One application thread logs in again and again while another cancels the login, logs out and
// lets the server time the session out, so that logins end as new ones, cancels, logouts and
// time-outs come (under ThreadSanitizer: no login's end touches what the next one writes). Every
// login that is reported succeeded, and once the other thread is done the device logs in.
TEST(ZarnDevE2eTest, ALoginsEndRacingNewLoginsCancelsAndLogoutsLeavesAWorkingDevice) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  zarn_test::AnswerEveryLogin(zarn_test::SampleLoginParts());
  service.AnswerCmdid("", kLogoutCmdid, FakeReply::Response(zarn_test::LogoutReply(0)));
  zarn_test::TempDir dir;
  zarn_test::DevCallbackRecorder recorder;
  // Stops the device before the recorder goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&recorder);
  dev->Init(zarn_test::MakeDevInitParameter(dir.path()));
  constexpr int kRounds = 150;
  std::thread logins([&] {
    for (int round = 0; round < kRounds; ++round) {
      const std::size_t heard = recorder.Events(DevEvent::Kind::kLogin).size();
      dev->StartDevLogin();
      // Now and then the next login comes as this one ends.
      if (round % 2 == 1) {
        recorder.WaitFor(DevEvent::Kind::kLogin, heard + 1, std::chrono::milliseconds(20));
      }
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    switch (round % 3) {
      case 0:
        dev->Cancel(ZarnDevCancelType_Login);
        break;
      case 1:
        dev->Logout();
        break;
      default:
        service.SessionTimeout("");
        break;
    }
    std::this_thread::yield();
  }
  logins.join();
  ASSERT_TRUE(service.WaitIdle());
  const std::size_t heard = recorder.Events(DevEvent::Kind::kLogin).size();
  dev->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin, heard + 1));
  for (const DevEvent& login : recorder.Events(DevEvent::Kind::kLogin)) EXPECT_EQ(login.code, 0);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

// Counts the responses that reach the application through the device half, or a bare network
// object of the stand-in, and keeps nothing of them: what a round trip allocates is then the
// library's and the stand-in's alone.
class ResponseCounter : public ZarnDevCallback, public ZarnNetworkCallback {
 public:
  void OnLonglinkStateChanged(int) override {}
  void OnReceiveDevResponse(unsigned int, int errcode, const ZarnDevResponse* response) override {
    Add(errcode == 0 && response != nullptr);
  }
  void OnDevLoginComplete(int) override {}
  void OnDevLogoutComplete(int) override {}

  void OnReceiveResponse(unsigned int, int errcode, const char*, unsigned int) override {
    Add(errcode == 0);
  }
  void OnReceiveNotify(unsigned int, const char*, unsigned int) override {}
  void OnReceiveSyncMessage(unsigned int, const char*, unsigned int) override {}
  void OnAppSessionTimeout() override {}
  void OnUpdatePushTokenEnd(unsigned int, int, const char*, unsigned int, unsigned int) override {}
  void OnReportClientIDKeyValueEnd(unsigned int, int) override {}

  // Waits until `count` responses have arrived, every one of them answered; false on time-out.
  bool WaitFor(long count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, zarn_test::kWaitCeiling, [&] { return answered_ >= count; });
  }

 private:
  void Add(bool answered) {
    std::lock_guard<std::mutex> lock(mutex_);
    answered_ += answered ? 1 : 0;
    cond_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  long answered_ = 0;
};

// Heap blocks allocated per round trip of `round_trip` (which returns false when its response
// did not come), over enough round trips that what grows once is spread thin.
template <typename RoundTrip>
double AllocationsPerRoundTrip(RoundTrip round_trip) {
  constexpr int kRoundTrips = 200;
  for (int i = 0; i < kRoundTrips / 10; ++i) {
    if (!round_trip()) return -1;
  }
  const long before = zarn_test::AllocationsMade();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!round_trip()) return -1;
  }
  return static_cast<double>(zarn_test::AllocationsMade() - before) / kRoundTrips;
}

// An application request's round trip allocates only what its parts need: its promise and the
// next one its continuation makes, the step posted to run that continuation, the response
// function and the task's entry under its id (or the response's bytes, parked when it overtook
// its send), the response handed to the application and its body, and the gate that lets a
// cancel wait for the report. The stand-in's own allocations, measured on a bare network object
// answered by the same fake service, are taken off.
TEST(ZarnDevE2eTest, ARoundTripAllocatesOnlyWhatItsPartsNeed) {
  constexpr char kFloorAppId[] = "alloc-floor";
  // Long enough that neither the request nor the response fits in a string object itself.
  const std::string body(64, 'q');
  const std::string reply(64, 'r');
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.SetRecordBodies(false);
  service.AnswerCgi("", kEchoCgi, FakeReply::Response(reply));
  service.AnswerCgi(kFloorAppId, kEchoCgi, FakeReply::Response(reply));

  ResponseCounter bare_counter;
  ZarnNetwork* bare = CreateZarnNetwork(kFloorAppId);
  ASSERT_NE(bare, nullptr);
  bare->SetCallback(&bare_counter);
  ZarnRequestInfo info{};
  info.cmdid = 2001;
  info.cgi = kEchoCgi;
  info.body = body.data();
  info.body_length = static_cast<unsigned int>(body.size());
  info.flags = 2;
  info.crypto_algo = 3;
  long bare_sent = 0;
  const double floor = AllocationsPerRoundTrip([&] {
    bare->SendRequest(info);
    return bare_counter.WaitFor(++bare_sent);
  });
  bare->SetCallback(nullptr);
  DeleteZarnNetwork(bare);

  zarn_test::TempDir dir;
  ResponseCounter dev_counter;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&dev_counter);
  dev->Init(zarn_test::MakeDevInitParameter(dir.path()));
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_crypto_algo(3);
  request.set_body(body);
  qorv::looper* reports = qorv::get_default_executor()->get_looper();
  long dev_sent = 0;
  const double device = AllocationsPerRoundTrip([&] {
    if (dev->SendDevRequest(request) == 0) return false;
    const bool answered = dev_counter.WaitFor(++dev_sent);
    // The request leaves the table of owed requests on the report's thread once the report is
    // over: the round trip ends there.
    reports->wait_idle();
    return answered;
  });
  dev->Uninit();
  DestroyZarnDevInterface(dev);

  ASSERT_GE(floor, 0) << "a bare request was not answered";
  ASSERT_GE(device, 0) << "an application request was not answered";
  // Nine blocks, and a tenth of one for the queue of the looper that runs the continuations.
  EXPECT_LE(device - floor, 9.5) << "device " << device << ", stand-in " << floor;
}

}  // namespace
