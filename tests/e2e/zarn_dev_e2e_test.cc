// The device half as an application meets it: libzarn.so's exports and public headers, the
// message classes it exports, and the network stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/account_copy.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/env_number.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"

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
    return cond_.wait_for(lock, std::chrono::seconds(10), [this] { return stopped_; });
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
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid :
       {zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid, zarn_test::kBindIotCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
  zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  StoppingInTheLoginReport app;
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

}  // namespace
