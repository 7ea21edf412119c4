// An application that returns from main with the SDK started and work in flight, without
// `Uninit`. Each case runs in a child process that holds a callback of each half it started on
// that half's looper until the process's exit-time destructors have run, and then lets it go on
// into the library, as a callback that happens to be running at exit does: what the loopers
// reach then must still be there, and the exit must not have waited for the callback.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <utility>

#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/im_replies.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kAppId[] = "app-exit-a";
constexpr char kSecondAppId[] = "app-exit-b";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::fflush(stderr);
  std::_Exit(1);
}

// A callback held on its looper across the exit.
class ExitHold {
 public:
  // On the looper: blocks until `Open`. False when the bound passed first: the exit waited for
  // the held callback.
  bool Hold() {
    held_.Open();
    return open_.Wait();
  }
  bool WaitHeld() { return held_.Wait(); }
  void Open() { open_.Open(); }

 private:
  zarn_test::OneWayGate held_;
  zarn_test::OneWayGate open_;
};

// What the child started, for the exit handler. Never destroyed: the loopers use it while the
// process exits.
struct ExitPlan {
  bool im = false;
  bool im_calls_in = false;
  bool dev = false;
  ExitHold im_hold;
  ExitHold dev_hold;
  zarn_test::CaptureAppender* capture = nullptr;
};

ExitPlan& Plan() {
  static auto* plan = new ExitPlan;
  return *plan;
}

bool Sent(const std::string& appid, unsigned int cmdid) {
  for (const zarn_network::FakeRequest& request : FakeService::Instance().Requests(appid)) {
    if (request.cmdid == cmdid) return true;
  }
  return false;
}

// Once the login has reported, the login goes on with its profile request; before that, the
// application may look its object up by id, read its contacts and start a second id.
class HeldImCallback : public ZarnImAppCallback {
 public:
  explicit HeldImCallback(std::string dir) : dir_(std::move(dir)) {}

  void OnImLoginComplete(int code) override {
    if (code != 0) Fail("the IM login failed");
    if (!Plan().im_hold.Hold()) Fail("the exit waited for a callback on the IM request looper");
    if (!Plan().im_calls_in) return;
    GetImAppInterface(kAppId)->GetAllImContact();
    if (Plan().capture->contains("database not open")) {
      Fail("the exit closed the contact database of an IM object that was not stopped");
    }
    ZarnImAppInterface* second = GetImAppInterface(kSecondAppId);
    second->Init(dir_);
    if (second->AppAccount() == nullptr) Fail("the second IM id did not start");
  }

 private:
  const std::string dir_;
};

// Once the device is logged in, the application logs it out.
class HeldDevCallback : public ZarnDevCallback {
 public:
  void OnLonglinkStateChanged(int) override {}
  void OnReceiveDevResponse(unsigned int, int, const ZarnDevResponse*) override {}
  void OnDevLoginComplete(int code) override {
    if (code != 0) Fail("the device login failed");
    if (!Plan().dev_hold.Hold()) Fail("the exit waited for a callback on the device looper");
    GetZarnDevInterface()->Logout();
  }
  void OnDevLogoutComplete(int) override {}
};

// Runs after every exit-time destructor of what the child made after registering it.
void LetTheHeldCallbacksGoOn() {
  ExitPlan& plan = Plan();
  plan.im_hold.Open();
  plan.dev_hold.Open();
  FakeService& service = FakeService::Instance();
  if (plan.im && !service.WaitUntil([] { return Sent(kAppId, zarn_test::kImProfileCmdid); })) {
    Fail("the IM login did not go on to its profile request");
  }
  if (plan.dev && !service.WaitUntil([] { return Sent("", zarn_test::kLogoutCmdid); })) {
    Fail("the device logout was not sent");
  }
}

struct Case {
  const char* name;
  bool im;
  bool im_calls_in;  // the IM callback calls into the library during the exit
  bool dev;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ExitWithoutUninitTest : public ::testing::TestWithParam<Case> {};

// In the child: starts the halves with a login each, waits until their callbacks are held and
// returns from the program as main does.
[[noreturn]] void StartAndExit(const Case& c, const std::string& dir) {
  ExitPlan& plan = Plan();
  plan.im = c.im;
  plan.im_calls_in = c.im_calls_in;
  plan.dev = c.dev;
  // Before anything of the library exists, so that it runs after their exit-time destructors.
  std::atexit(&LetTheHeldCallbacksGoOn);
  plan.capture = new zarn_test::CaptureAppender(4);

  FakeService& service = FakeService::Instance();
  service.Reset();
  service.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-id-exit")));
  // The profile request stays in flight until the process has ended.
  service.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Exit")).Held());
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid :
       {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
  service.AnswerCmdid("", zarn_test::kLogoutCmdid,
                      FakeReply::Response(zarn_test::LogoutReply(0)).Held());

  if (c.dev) {
    ZarnDevInterface* dev = GetZarnDevInterface();
    dev->SetCallback(new HeldDevCallback);
    dev->Init(zarn_test::MakeDevInitParameter(dir));
    dev->StartDevLogin();
  }
  if (c.im) {
    ZarnImAppInterface* im = GetImAppInterface(kAppId);
    im->Init(dir);
    im->SetCallback(new HeldImCallback(dir));
    im->StartImLogin();
  }
  if (c.im && !plan.im_hold.WaitHeld()) Fail("the IM login did not report");
  if (c.dev && !plan.dev_hold.WaitHeld()) Fail("the device login did not report");
  std::exit(0);
}

TEST_P(ExitWithoutUninitTest, TouchesNothingFreedAndWaitsForNoCallback) {
  const zarn_test::TempDir dir;
  EXPECT_EXIT(StartAndExit(GetParam(), dir.path()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Halves, ExitWithoutUninitTest,
    ::testing::Values(Case{"Im", true, false, false}, Case{"ImCallbackCallsIn", true, true, false},
                      Case{"Dev", false, false, true}, Case{"Both", true, false, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
