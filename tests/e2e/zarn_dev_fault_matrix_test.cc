// Every device operation against every fault the fake service can make, through libzarn.so's
// exports only: each operation reports exactly once (a cancelled one not at all), logins follow
// the retry schedule on the looper test clock, and nothing runs or reports once Uninit has
// returned.
//
// A row's expectation is the timeline of what the application and the server saw, one segment
// per action of the row: "<action>: <events>" with the actions "start" (the operation is
// called), "cancel", "restart" (the operation is called again), "timeout" (a session time-out),
// "flap" (the long-lived connection goes up and down three times), "release" (held replies are
// delivered), "uninit", "@<ms>" (the test clock has moved that far since the start) and "after
// uninit" (held replies released, the clock moved on and events injected once Uninit returned). A
// segment in which nothing happened is left out. The events: "send <cmdid>" per request that
// reached the server, then "login <code>", "logout <code>", "response <code>" and "link
// <connected>" per callback.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "qorv/executor.h"
#include "qorv/ini_file.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/fault_timeline.h"
#include "tests/support/scope_end.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::DevEvent;
using zarn_test::kLogoutCmdid;

constexpr unsigned int kAppCmdid = 2001;
constexpr char kAppCgi[] = "/device/fault-matrix";
constexpr char kAppReply[] = "app-reply-\x01\x02";

// Account states (`GetAccountState`).
constexpr int kIdle = 0;
constexpr int kLoginStarted = 1;
constexpr int kLoggedIn = 2;
constexpr int kLoggingOut = 4;

enum class Op {
  kAutoLogin,    // StartDevLogin with a saved Zarn id, automatic-login key and uin
  kManualLogin,  // StartDevLogin with a saved key and uin but no Zarn id
  kBindIot,      // StartDevLogin with nothing saved
  kLogout,       // Logout of a device that logged in
  kAppRequest,   // SendDevRequest of a device that logged in
};

enum class Fault {
  kTransportError,        // every request of the operation fails in transport
  kGarbage,               // every reply is unreadable
  kNoReplyThenCancel,     // the reply waits; the operation is cancelled; the reply comes late
  kEarly,                 // the reply overtakes SendRequest
  kTimeoutInFlight,       // a session time-out while the reply waits
  kTimeoutInRetryWait,    // the first attempt fails; a session time-out before its retry is due
  kFlapping,              // the long-lived connection flaps while the reply waits
  kUninitInFlight,        // Uninit while the reply waits
  kUninitInRetryWait,     // the first attempt fails; Uninit before its retry is due
  kCancelInRetryWait,     // the first attempt fails; cancelled 300 ms into the retry wait, the
                          // retry's time passes, and the operation is called again
  kCancelAllInRetryWait,  // the same with Cancel(ZarnDevCancelType_All)
};

struct Row {
  Op op;
  Fault fault;
  const char* timeline;
  int state;  // GetAccountState at the end
};

const char* OpName(Op op) {
  switch (op) {
    case Op::kAutoLogin:
      return "AutoLogin";
    case Op::kManualLogin:
      return "ManualLogin";
    case Op::kBindIot:
      return "BindIot";
    case Op::kLogout:
      return "Logout";
    case Op::kAppRequest:
      return "AppRequest";
  }
  return "?";
}

const char* FaultName(Fault fault) {
  switch (fault) {
    case Fault::kTransportError:
      return "TransportError";
    case Fault::kGarbage:
      return "Garbage";
    case Fault::kNoReplyThenCancel:
      return "NoReplyThenCancel";
    case Fault::kEarly:
      return "Early";
    case Fault::kTimeoutInFlight:
      return "TimeoutInFlight";
    case Fault::kTimeoutInRetryWait:
      return "TimeoutInRetryWait";
    case Fault::kFlapping:
      return "Flapping";
    case Fault::kUninitInFlight:
      return "UninitInFlight";
    case Fault::kUninitInRetryWait:
      return "UninitInRetryWait";
    case Fault::kCancelInRetryWait:
      return "CancelInRetryWait";
    case Fault::kCancelAllInRetryWait:
      return "CancelAllInRetryWait";
  }
  return "?";
}

const Row kRows[] = {
    // The automatic login: retried after 1, 2 and 3 s, then the last code is reported.
    {Op::kAutoLogin, Fault::kTransportError,
     "start: send 3022 | @1000: send 3022 | @3000: send 3022 | @6000: send 3022, login -30000",
     kIdle},
    {Op::kAutoLogin, Fault::kGarbage,
     "start: send 3022 | @1000: send 3022 | @3000: send 3022 | @6000: send 3022, login 1", kIdle},
    {Op::kAutoLogin, Fault::kNoReplyThenCancel, "start: send 3022", kLoginStarted},
    {Op::kAutoLogin, Fault::kEarly, "start: send 3022, login 0", kLoggedIn},
    // In flight, a time-out only resets the session.
    {Op::kAutoLogin, Fault::kTimeoutInFlight, "start: send 3022 | release: login 0", kLoggedIn},
    // Waiting for a retry, a time-out logs in manually now; the retry is not wanted any more.
    {Op::kAutoLogin, Fault::kTimeoutInRetryWait, "start: send 3022 | timeout: send 3474, login 0",
     kLoggedIn},
    {Op::kAutoLogin, Fault::kFlapping,
     "start: send 3022 | flap: link 1, link 0, link 1, link 0, link 1, link 0 | release: login 0",
     kLoggedIn},
    {Op::kAutoLogin, Fault::kUninitInFlight, "start: send 3022", kLoginStarted},
    {Op::kAutoLogin, Fault::kUninitInRetryWait, "start: send 3022", kLoginStarted},
    // A cancel in the retry wait ends the login: the retry never goes out, and the next start
    // logs in afresh.
    {Op::kAutoLogin, Fault::kCancelInRetryWait, "start: send 3022 | restart: send 3022, login 0",
     kLoggedIn},
    {Op::kAutoLogin, Fault::kCancelAllInRetryWait, "start: send 3022 | restart: send 3022, login 0",
     kLoggedIn},

    // The manual login.
    {Op::kManualLogin, Fault::kTransportError,
     "start: send 3474 | @1000: send 3474 | @3000: send 3474 | @6000: send 3474, login -30000",
     kIdle},
    {Op::kManualLogin, Fault::kGarbage,
     "start: send 3474 | @1000: send 3474 | @3000: send 3474 | @6000: send 3474, login 1", kIdle},
    {Op::kManualLogin, Fault::kNoReplyThenCancel, "start: send 3474", kLoginStarted},
    {Op::kManualLogin, Fault::kEarly, "start: send 3474, login 0", kLoggedIn},
    {Op::kManualLogin, Fault::kTimeoutInFlight, "start: send 3474 | release: login 0", kLoggedIn},
    {Op::kManualLogin, Fault::kTimeoutInRetryWait, "start: send 3474 | timeout: send 3474, login 0",
     kLoggedIn},
    {Op::kManualLogin, Fault::kFlapping,
     "start: send 3474 | flap: link 1, link 0, link 1, link 0, link 1, link 0 | release: login 0",
     kLoggedIn},
    {Op::kManualLogin, Fault::kUninitInFlight, "start: send 3474", kLoginStarted},
    {Op::kManualLogin, Fault::kUninitInRetryWait, "start: send 3474", kLoginStarted},
    {Op::kManualLogin, Fault::kCancelInRetryWait, "start: send 3474 | restart: send 3474, login 0",
     kLoggedIn},
    {Op::kManualLogin, Fault::kCancelAllInRetryWait,
     "start: send 3474 | restart: send 3474, login 0", kLoggedIn},

    // The IoT binding; the time-out's manual login finds no key and binds as well.
    {Op::kBindIot, Fault::kTransportError,
     "start: send 3081 | @1000: send 3081 | @3000: send 3081 | @6000: send 3081, login -30000",
     kIdle},
    {Op::kBindIot, Fault::kGarbage,
     "start: send 3081 | @1000: send 3081 | @3000: send 3081 | @6000: send 3081, login 1", kIdle},
    {Op::kBindIot, Fault::kNoReplyThenCancel, "start: send 3081", kLoginStarted},
    {Op::kBindIot, Fault::kEarly, "start: send 3081, login 0", kLoggedIn},
    {Op::kBindIot, Fault::kTimeoutInFlight, "start: send 3081 | release: login 0", kLoggedIn},
    {Op::kBindIot, Fault::kTimeoutInRetryWait, "start: send 3081 | timeout: send 3081, login 0",
     kLoggedIn},
    {Op::kBindIot, Fault::kFlapping,
     "start: send 3081 | flap: link 1, link 0, link 1, link 0, link 1, link 0 | release: login 0",
     kLoggedIn},
    {Op::kBindIot, Fault::kUninitInFlight, "start: send 3081", kLoginStarted},
    {Op::kBindIot, Fault::kUninitInRetryWait, "start: send 3081", kLoginStarted},
    {Op::kBindIot, Fault::kCancelInRetryWait, "start: send 3081 | restart: send 3081, login 0",
     kLoggedIn},
    {Op::kBindIot, Fault::kCancelAllInRetryWait, "start: send 3081 | restart: send 3081, login 0",
     kLoggedIn},

    // The logout: no retry; a failed one stays "in progress"; a time-out during it logs nothing
    // in.
    {Op::kLogout, Fault::kTransportError, "start: send 3454, logout -30000", kLoggingOut},
    {Op::kLogout, Fault::kGarbage, "start: send 3454, logout 1", kLoggingOut},
    {Op::kLogout, Fault::kNoReplyThenCancel, "start: send 3454", kLoggingOut},
    {Op::kLogout, Fault::kEarly, "start: send 3454, logout 0", kIdle},
    {Op::kLogout, Fault::kTimeoutInFlight, "start: send 3454 | release: logout 0", kIdle},
    {Op::kLogout, Fault::kFlapping,
     "start: send 3454 | flap: link 1, link 0, link 1, link 0, link 1, link 0 | release: logout 0",
     kIdle},
    {Op::kLogout, Fault::kUninitInFlight, "start: send 3454", kLoggingOut},

    // The application's request: its bytes are not examined; a time-out of the logged-in
    // device logs in manually beside it.
    {Op::kAppRequest, Fault::kTransportError, "start: send 2001, response -30000", kLoggedIn},
    {Op::kAppRequest, Fault::kGarbage, "start: send 2001, response 0", kLoggedIn},
    {Op::kAppRequest, Fault::kNoReplyThenCancel, "start: send 2001", kLoggedIn},
    {Op::kAppRequest, Fault::kEarly, "start: send 2001, response 0", kLoggedIn},
    {Op::kAppRequest, Fault::kTimeoutInFlight,
     "start: send 2001 | timeout: send 3474, login 0 | release: response 0", kLoggedIn},
    {Op::kAppRequest, Fault::kFlapping,
     "start: send 2001 | flap: link 1, link 0, link 1, link 0, link 1, link 0 | release: "
     "response 0",
     kLoggedIn},
    {Op::kAppRequest, Fault::kUninitInFlight, "start: send 2001", kLoggedIn},
};

// Names the row in a failure message.
void PrintTo(const Row& row, std::ostream* os) {
  *os << OpName(row.op) << "/" << FaultName(row.fault);
}

bool IsLogin(Op op) { return op == Op::kAutoLogin || op == Op::kManualLogin || op == Op::kBindIot; }

unsigned int CmdidOf(Op op) {
  switch (op) {
    case Op::kAutoLogin:
      return zarn_test::kAutoAuthCmdid;
    case Op::kManualLogin:
      return zarn_test::kManualAuthCmdid;
    case Op::kBindIot:
      return zarn_test::kBindIotCmdid;
    case Op::kLogout:
      return kLogoutCmdid;
    case Op::kAppRequest:
      return kAppCmdid;
  }
  return 0;
}

std::string EventText(const DevEvent& event) {
  switch (event.kind) {
    case DevEvent::Kind::kLonglink:
      return "link " + std::to_string(event.code);
    case DevEvent::Kind::kResponse:
      return "response " + std::to_string(event.code);
    case DevEvent::Kind::kLogin:
      return "login " + std::to_string(event.code);
    case DevEvent::Kind::kLogout:
      return "logout " + std::to_string(event.code);
  }
  return "?";
}

// Each row runs twice: with a network library whose teardown calls wait for a report that is
// running, and with one whose calls return at once (all the closed library promises).
class ZarnDevFaultMatrixTest : public ::testing::TestWithParam<std::tuple<Row, bool>> {
 protected:
  void SetUp() override {
    service().Reset();
    service().SetTeardownWaits(std::get<1>(GetParam()));
    param_ = zarn_test::MakeDevInitParameter(dir_.path());
    SaveAccount();
    AnswerRequests();
    dev_ = GetZarnDevInterface();
    dev_->SetCallback(&recorder_);
    dev_->Init(param_);
    started_ = true;
    if (!IsLogin(row().op)) {
      // The device logs in with its saved key before the operation.
      dev_->StartDevLogin();
      ASSERT_TRUE(recorder_.WaitFor(DevEvent::Kind::kLogin));
      Settle();
      ASSERT_EQ(Segment("login"), "login: send 3022, login 0");
    }
  }

  void TearDown() override {
    DestroyZarnDevInterface(dev_);
    service().SetTeardownWaits(true);
  }

  static FakeService& service() { return FakeService::Instance(); }
  static const Row& row() { return std::get<0>(GetParam()); }

  // What the device saved before: the automatic login needs the Zarn id, the key and the uin;
  // the manual login the key and the uin; the binding nothing.
  void SaveAccount() {
    if (row().op == Op::kBindIot) return;
    const std::string work_dir = dir_.path() + "/zarn_cache/" + param_.zarn_sn();
    std::filesystem::create_directories(work_dir);
    std::filesystem::permissions(work_dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    qorv::IniFile account;
    account.open(work_dir + "/dev_account.ini");
    if (row().op != Op::kManualLogin) account.set("kZarnDevKeyZarnId", "zid_saved");
    account.set("kZarnDevKeyAutoauthKey", qorv::base64_encode("saved-auto-auth-key"));
    account.set("kZarnDevKeyZarnUin", "77");
    account.set("kZarnDevKeyZarnServerId", qorv::base64_encode("saved-server-id"));
    ASSERT_TRUE(account.commit());
  }

  // The reply of the operation's request when all goes well.
  FakeReply Success(unsigned int cmdid) const {
    if (cmdid == kLogoutCmdid) return FakeReply::Response(zarn_test::LogoutReply(0));
    if (cmdid == kAppCmdid) return FakeReply::Response(kAppReply);
    return FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts_));
  }

  // The reply of the `attempt`-th request (from 0) of the operation.
  FakeReply FaultReply(unsigned int cmdid, int attempt) const {
    switch (row().fault) {
      case Fault::kTransportError:
      case Fault::kUninitInRetryWait:
        return FakeReply::Error();
      case Fault::kGarbage:
        return FakeReply::Garbage();
      case Fault::kEarly:
        return Success(cmdid).Early();
      case Fault::kTimeoutInRetryWait:
      case Fault::kCancelInRetryWait:
      case Fault::kCancelAllInRetryWait:
        return attempt == 0 ? FakeReply::Error() : Success(cmdid);
      case Fault::kNoReplyThenCancel:
      case Fault::kTimeoutInFlight:
      case Fault::kFlapping:
      case Fault::kUninitInFlight:
        return Success(cmdid).Held();
    }
    return FakeReply::Silence();
  }

  // The operation's requests get the row's fault; every other request succeeds at once.
  void AnswerRequests() {
    const unsigned int op_cmdid = CmdidOf(row().op);
    for (unsigned int cmdid : {zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid,
                               zarn_test::kBindIotCmdid, kLogoutCmdid}) {
      if (cmdid != op_cmdid) service().AnswerCmdid("", cmdid, Success(cmdid));
    }
    service().AnswerOthers("", [this, op_cmdid](const FakeRequest& request) {
      if (request.cmdid != op_cmdid) return FakeReply::Silence();
      return FaultReply(op_cmdid, attempts_++);
    });
  }

  // Returns once the device looper has run everything queued or due before the call. Proxy
  // settings are posted to the looper and reach the network library there, so they mark a
  // point in its queue. Twice: a retry that the test clock made due may be queued behind the
  // first mark, never behind the second.
  void DeviceLooperBarrier() {
    for (int round = 0; round < 2; ++round) {
      const std::string mark = "mark-" + std::to_string(++marks_);
      dev_->SetProxyInfo(mark);
      ASSERT_TRUE(service().WaitUntil([&] {
        const std::vector<FakeCall> calls = service().Calls(FakeCall::Op::kAppSetProxyInfo);
        return !calls.empty() && calls.back().bytes == mark;
      }));
    }
  }

  // What the device half did so far, the marks aside. Every step of it logs at level 0, also
  // those that only post the next step.
  std::size_t Observed() const {
    std::size_t lines = 0;
    for (const zarn_test::CapturedLine& line : capture_.lines()) {
      lines += line.function.find("SetProxyInfo") == std::string::npos ? 1 : 0;
    }
    return lines + recorder_.Events().size() + service().Calls().size() -
           service().Calls(FakeCall::Op::kAppSetProxyInfo).size();
  }

  // Lets every report, reply handler and device work item that is due run to its end: passes
  // over the network library, the default executor and the device looper until one changes
  // nothing.
  void Settle() {
    for (std::size_t before = Observed();;) {
      ASSERT_TRUE(service().WaitIdle());
      qorv::get_default_executor()->get_looper()->wait_idle();
      if (started_) DeviceLooperBarrier();
      const std::size_t after = Observed();
      if (after == before) return;
      before = after;
    }
  }

  // "<label>: <events>" for what happened since the last call, "" when nothing did.
  std::string Segment(const std::string& label) {
    std::vector<std::string> events;
    const std::vector<FakeRequest> requests = service().Requests("");
    for (; seen_requests_ < requests.size(); ++seen_requests_) {
      events.push_back("send " + std::to_string(requests[seen_requests_].cmdid));
    }
    const std::vector<DevEvent> callbacks = recorder_.Events();
    for (; seen_callbacks_ < callbacks.size(); ++seen_callbacks_) {
      events.push_back(EventText(callbacks[seen_callbacks_]));
    }
    return zarn_test::FaultTimeline::Segment(label, events);
  }

  // Settles, then adds what happened to the timeline under `label`.
  void Step(const std::string& label) {
    Settle();
    timeline_.Add(Segment(label));
  }

  void Uninit() {
    dev_->Uninit();
    started_ = false;
    callbacks_at_uninit_ = recorder_.Events().size();
  }

  void StartOperation() {
    switch (row().op) {
      case Op::kAutoLogin:
      case Op::kManualLogin:
      case Op::kBindIot:
        dev_->StartDevLogin();
        break;
      case Op::kLogout:
        dev_->Logout();
        break;
      case Op::kAppRequest: {
        ZarnDevRequest request;
        request.set_cmdid(kAppCmdid);
        request.set_url(kAppCgi);
        request.set_body("app-request");
        taskid_ = dev_->SendDevRequest(request);
        EXPECT_NE(taskid_, 0u);
        break;
      }
    }
  }

  void CancelOperation() {
    switch (row().op) {
      case Op::kAutoLogin:
      case Op::kManualLogin:
      case Op::kBindIot:
        dev_->Cancel(ZarnDevCancelType_Login);
        break;
      case Op::kLogout:
        dev_->Cancel(ZarnDevCancelType_Logout);
        break;
      case Op::kAppRequest:
        dev_->CancelDevRequest(taskid_);
        break;
    }
  }

  void Flap() {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(service().LonglinkConnected());
      ASSERT_TRUE(service().LonglinkDisconnected());
    }
  }

  // Moves the test clock a second at a time past the last retry, then far beyond it.
  void RunTheClock() {
    std::uint64_t elapsed = 0;
    for (; elapsed < 7000; elapsed += 1000) {
      clock_.advance(1000);
      Step("@" + std::to_string(elapsed + 1000));
    }
    clock_.advance(60000);
    Step("@" + std::to_string(elapsed + 60000));
  }

  // What the library may still try once Uninit has returned.
  void PokeAfterUninit() {
    service().ReleaseAllHeld();
    clock_.advance(60000);
    EXPECT_FALSE(service().SessionTimeout("late"));
    EXPECT_FALSE(service().LonglinkConnected());
    EXPECT_EQ(service().PushNotify("", 1, "late", FakePushFilter::kAll), 0u);
    // Calls of the stopped half answer for themselves; the stopped start stays silent.
    zarn_test::DevCallbackRecorder answers;
    dev_->SetCallback(&answers);
    // Also when a failed wait returns: the half must not report to `answers` once it is gone.
    const zarn_test::ScopeEnd restore([this] { dev_->SetCallback(&recorder_); });
    dev_->StartDevLogin();
    dev_->Logout();
    EXPECT_EQ(dev_->SendDevRequest(ZarnDevRequest()), 0u);
    ASSERT_TRUE(answers.WaitFor(DevEvent::Kind::kLogout));
    const std::vector<DevEvent> answered = answers.Events();
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(answered[0].kind, DevEvent::Kind::kLogin);
    EXPECT_EQ(answered[1].kind, DevEvent::Kind::kLogout);
    for (const DevEvent& answer : answered) EXPECT_EQ(answer.code, kZarnDevErrNotStarted);
  }

  zarn_test::ScopedManualClock clock_;
  // Until Uninit, which resets the logger.
  zarn_test::CaptureAppender capture_{0};
  zarn_test::TempDir dir_;
  zarn_test::DevCallbackRecorder recorder_;
  const zarn_test::LoginReplyParts parts_ = zarn_test::SampleLoginParts();
  ZarnDevInitParameter param_;
  ZarnDevInterface* dev_ = nullptr;
  bool started_ = false;
  std::atomic<int> attempts_{0};
  int marks_ = 0;
  unsigned int taskid_ = 0;
  std::size_t seen_requests_ = 0;
  std::size_t seen_callbacks_ = 0;
  std::size_t callbacks_at_uninit_ = 0;
  zarn_test::FaultTimeline timeline_;
};

TEST_P(ZarnDevFaultMatrixTest, ReportsAsTheRowSays) {
  const std::size_t cancels_before = service().Calls(FakeCall::Op::kCancelTask).size();
  StartOperation();
  Step("start");
  switch (row().fault) {
    case Fault::kNoReplyThenCancel:
      CancelOperation();
      Step("cancel");
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kTimeoutInFlight:
    case Fault::kTimeoutInRetryWait:
      ASSERT_TRUE(service().SessionTimeout("session"));
      Step("timeout");
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kFlapping:
      Flap();
      Step("flap");
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kUninitInFlight:
    case Fault::kUninitInRetryWait:
      Uninit();
      Step("uninit");
      service().ReleaseAllHeld();
      Step("release");
      break;
    case Fault::kCancelInRetryWait:
    case Fault::kCancelAllInRetryWait:
      clock_.advance(300);
      Step("@300");
      if (row().fault == Fault::kCancelAllInRetryWait) {
        dev_->Cancel(ZarnDevCancelType_All);
      } else {
        CancelOperation();
      }
      Step("cancel");
      // Far past the retry's time: a retry still scheduled would have gone out.
      clock_.advance(10000);
      Step("@10300");
      StartOperation();
      Step("restart");
      break;
    case Fault::kTransportError:
    case Fault::kGarbage:
    case Fault::kEarly:
      break;
  }
  RunTheClock();
  EXPECT_EQ(dev_->GetAccountState(), row().state);
  if (started_) Uninit();
  PokeAfterUninit();
  Step("after uninit");

  EXPECT_EQ(timeline_.text(), row().timeline);
  EXPECT_EQ(recorder_.Events().size(), callbacks_at_uninit_) << "a callback after Uninit";
  EXPECT_EQ(service().NetworkCount(""), 0u);

  // The cancel reached the network library for the operation's own request.
  if (row().fault == Fault::kNoReplyThenCancel) {
    const unsigned int op_taskid = service().Requests("").back().taskid;
    EXPECT_TRUE(zarn_test::TaskCancelled(op_taskid, cancels_before));
  }
  // The application's result carries its task id and the server's bytes unchanged.
  for (const DevEvent& event : recorder_.Events(DevEvent::Kind::kResponse)) {
    EXPECT_EQ(event.taskid, taskid_);
    EXPECT_EQ(event.has_response, event.code == 0);
    if (event.code == 0) {
      EXPECT_EQ(event.body, FaultReply(kAppCmdid, 0).data());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AllOperationsAndFaults, ZarnDevFaultMatrixTest,
                         ::testing::Combine(::testing::ValuesIn(kRows), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<Row, bool>>& info) {
                           const Row& row = std::get<0>(info.param);
                           return std::string(OpName(row.op)) + "_" + FaultName(row.fault) +
                                  (std::get<1>(info.param) ? "_TeardownWaits"
                                                           : "_TeardownReturnsAtOnce");
                         });

}  // namespace
