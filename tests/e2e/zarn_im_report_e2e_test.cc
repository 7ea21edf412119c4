// The IM core object's reports against what an application does meanwhile, through libzarn.so's
// exports and the fake service: a stop from inside a report made on the caller's thread, a cancel
// while the report of what it cancels runs, a sync asked for while the object stops, and what
// the stop tells the network library.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qorv/executor.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_notify.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakePushFilter;
using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::ImEvent;

constexpr char kApp[] = "app-a";
constexpr char kOtherApp[] = "app-b";
constexpr unsigned long kUin = 52011;
using zarn_test::kImTicketCmdid;
constexpr int kLoginTransportError = -21;

// Records the reports under test and runs a hook once inside the next report of a kind, on the
// thread that reports, after recording it.
class HookedCallback : public ZarnImAppCallback, public zarn_test::ImEventLog {
 public:
  void OnImLoginComplete(int error) override { Heard("login", error); }
  void OnLogoutComplete(int error) override { Heard("logout", error); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Heard("ticket", error);
  }
  void OnInitContactsComplete(int error) override { Heard("init", error); }
  void OnHandleContactVerifyRequestComplete(const std::string&, int error) override {
    Heard("verify", error);
  }
  void OnAppSessionTimeout() override { Heard("timeout", 0); }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override { Heard("message", 0); }

  void HookNext(const std::string& kind, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hook_kind_ = kind;
    hook_ = std::move(hook);
  }

 private:
  void Heard(const char* kind, int code) {
    Add(kind, code);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (hook_kind_ != kind) return;
      hook_kind_.clear();
      hook.swap(hook_);
    }
    hook();
  }

  std::mutex mutex_;
  std::string hook_kind_;
  std::function<void()> hook_;
};

class ImReportE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  // The objects stop before what the cases registered with them goes (`kept_` is a member):
  // a case that fails a wait returns with reports, and the hooks they run, on their way.
  void TearDown() override {
    DestroyImAppInterface(kApp);
    DestroyImAppInterface(kOtherApp);
  }
  FakeService& service() { return FakeService::Instance(); }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }
  std::size_t Sent(const std::string& appid, unsigned int cmdid) {
    std::size_t sent = 0;
    for (const zarn_network::FakeRequest& request : service().Requests(appid)) {
      if (request.cmdid == cmdid) ++sent;
    }
    return sent;
  }
  // The object of `kApp`, started, with `heard` registered; its login will succeed.
  ZarnImAppInterface* StartWithLogin(HookedCallback& heard) {
    service().AnswerCmdid(kApp, zarn_test::kImAuthCmdid,
                          FakeReply::Response(zarn_test::ImAuthReply(kUin, "own-id")));
    service().AnswerCmdid(kApp, zarn_test::kImProfileCmdid,
                          FakeReply::Response(zarn_test::ImProfileReply("Nick")));
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir_.path());
    im->SetCallback(&heard);
    return im;
  }
  std::string Nickname(ZarnImAppInterface* im) {
    zarnim::UserProfileInfo profile;
    EXPECT_TRUE(profile.ParseFromString(im->GetImProfile()));
    return profile.nickname();
  }

  zarn_test::TempDir dir_;
  zarn_test::KeptObjects kept_;
};

// A report made on the caller's thread before the call returns (the download's when it was done
// before, a friend request's that is not stored) may stop or destroy the object: the call then
// ends without reaching the object again, and nothing it would have started follows.
TEST_F(ImReportE2eTest, AStopFromInsideAReportOnTheCallersThreadEndsTheCall) {
  enum class Report { kDownloadDoneBefore, kUnknownFriendRequest };
  enum class Stop { kUninit, kDestroy };
  for (Report report : {Report::kDownloadDoneBefore, Report::kUnknownFriendRequest}) {
    for (Stop stop : {Stop::kUninit, Stop::kDestroy}) {
      const bool download = report == Report::kDownloadDoneBefore;
      SCOPED_TRACE(::testing::Message()
                   << "download " << download << " destroy " << (stop == Stop::kDestroy));
      service().Reset();
      service().AnswerCmdid(kApp, zarn_test::kImInitCmdid,
                            FakeReply::Response(zarn_test::ImInitPage({}, "key-1", "key-1")));
      service().AnswerCmdid(kApp, zarn_test::kImSyncCmdid,
                            FakeReply::Response(zarn_test::ImSyncPage({}, "key-2")));
      HookedCallback& heard = kept_.Make<HookedCallback>();
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      im->Init(dir_.path());
      im->SetCallback(&heard);
      if (download) {
        im->InitImContact();
        ASSERT_TRUE(heard.WaitFor("init"));
        ASSERT_TRUE(service().WaitUntil([&] { return Sent(kApp, zarn_test::kImSyncCmdid) == 1; }));
        Settle();
      }
      heard.HookNext(download ? "init" : "verify", [im, stop] {
        if (stop == Stop::kDestroy) {
          DestroyImAppInterface(kApp);
        } else {
          im->Uninit();
        }
      });
      if (download) {
        im->InitImContact();
      } else {
        im->AcceptImFriendRequest("stranger", true);
      }
      EXPECT_EQ(heard.Events().back(),
                (ImEvent{download ? "init" : "verify", download ? 0 : -1, ""}));
      EXPECT_EQ(heard.Threads().back(), std::this_thread::get_id());
      Settle();
      EXPECT_EQ(Sent(kApp, zarn_test::kImSyncCmdid), download ? 1u : 0u);
      EXPECT_EQ(service().NetworkCount(kApp), 0u);
      DestroyImAppInterface(kApp);
    }
  }
}

// A cancel never waits for the report of what it cancels: the report here waits until the cancel
// has returned, and would give up (failing the test) if the cancel waited for it. What the
// cancel reaches is still cancelled: a login cancelled during its report neither asks for the
// profile nor stores it.
TEST_F(ImReportE2eTest, ACancelNeverWaitsForTheReportOfWhatItCancels) {
  enum class Operation { kLogin, kFailedLogin, kLogout, kTicket };
  struct Case {
    const char* name;
    Operation operation;
    std::function<void(ZarnImAppInterface*)> meanwhile;
    std::size_t reports;  // of the operation's kind, in the end
    std::size_t profile_requests;
    const char* nickname;
  };
  const auto cancel_login = [](ZarnImAppInterface* im) { im->CancelImLogin(); };
  const auto cancel_all = [](ZarnImAppInterface* im) { im->Cancel(IM_CANCEL_TYPE_ALL); };
  const auto login = [](ZarnImAppInterface* im) { im->StartImLogin(); };
  const Case kCases[] = {
      {"CancelImLogin in OnImLoginComplete(0)", Operation::kLogin, cancel_login, 1, 0, ""},
      {"Cancel(0) in OnImLoginComplete(0)", Operation::kLogin, cancel_all, 1, 0, ""},
      {"StartImLogin in OnImLoginComplete(0)", Operation::kLogin, login, 2, 1, "Nick"},
      {"CancelImLogin in OnImLoginComplete(error)", Operation::kFailedLogin, cancel_login, 1, 0,
       ""},
      {"Cancel(0) in OnImLoginComplete(error)", Operation::kFailedLogin, cancel_all, 1, 0, ""},
      {"StartImLogin in OnImLoginComplete(error)", Operation::kFailedLogin, login, 2, 0, ""},
      {"Logout in OnLogoutComplete", Operation::kLogout,
       [](ZarnImAppInterface* im) { im->Logout(); }, 2, 0, ""},
      {"Cancel(5) in OnLogoutComplete", Operation::kLogout,
       [](ZarnImAppInterface* im) { im->Cancel(IM_CANCEL_TYPE_LOGOUT); }, 1, 0, ""},
      {"Cancel(0) in OnLogoutComplete", Operation::kLogout, cancel_all, 1, 0, ""},
      {"GetImTicket in OnGetThingTicket", Operation::kTicket,
       [](ZarnImAppInterface* im) { im->GetImTicket(); }, 2, 0, ""},
      {"Cancel(7) in OnGetThingTicket", Operation::kTicket,
       [](ZarnImAppInterface* im) { im->Cancel(IM_CANCEL_TYPE_GET_IM_TICKET); }, 1, 0, ""},
      {"Cancel(0) in OnGetThingTicket", Operation::kTicket, cancel_all, 1, 0, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    service().AnswerCmdid(kApp, zarn_test::kImAuthCmdid,
                          c.operation == Operation::kFailedLogin
                              ? FakeReply::Error(kLoginTransportError)
                              : FakeReply::Response(zarn_test::ImAuthReply(kUin, "own-id")));
    service().AnswerCmdid(kApp, zarn_test::kImProfileCmdid,
                          FakeReply::Response(zarn_test::ImProfileReply("Nick")));
    service().AnswerCmdid(kApp, kImTicketCmdid, FakeReply::Response(zarn_test::ImTicketReply()));
    // A profile stored by an earlier case would stand in for this one's.
    zarn_test::TempDir dir;
    HookedCallback& heard = kept_.Make<HookedCallback>();
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir.path());
    im->SetCallback(&heard);

    const char* kind = c.operation == Operation::kLogout   ? "logout"
                       : c.operation == Operation::kTicket ? "ticket"
                                                           : "login";
    zarn_test::OneWayGate& inside = kept_.Make<zarn_test::OneWayGate>();
    zarn_test::OneWayGate& cancel_returned = kept_.Make<zarn_test::OneWayGate>();
    zarn_test::OneWayGate& report_returned = kept_.Make<zarn_test::OneWayGate>();
    std::atomic<bool>& released_by_the_cancel = kept_.Make<std::atomic<bool>>(false);
    heard.HookNext(kind, [&inside, &released_by_the_cancel, &cancel_returned, &report_returned] {
      inside.Open();
      released_by_the_cancel = cancel_returned.Wait();
      report_returned.Open();
    });
    switch (c.operation) {
      case Operation::kLogin:
      case Operation::kFailedLogin:
        im->StartImLogin();
        break;
      case Operation::kLogout:
        im->Logout();
        break;
      case Operation::kTicket:
        im->GetImTicket();
        break;
    }
    ASSERT_TRUE(inside.Wait());
    c.meanwhile(im);
    cancel_returned.Open();
    ASSERT_TRUE(report_returned.Wait());
    EXPECT_TRUE(released_by_the_cancel.load()) << "the cancel waited for the report";
    ASSERT_TRUE(heard.WaitFor(kind, c.reports));
    ASSERT_TRUE(service().WaitUntil([&] { return Nickname(im) == c.nickname; }));
    Settle();
    EXPECT_EQ(heard.Count(kind), c.reports);
    EXPECT_EQ(Sent(kApp, zarn_test::kImProfileCmdid), c.profile_requests);
    EXPECT_EQ(Nickname(im), c.nickname);
    im->Uninit();
  }
}

// Holds the request looper, which runs the request continuations of every id, inside the next
// report of `kind` to `heard` from the moment it begins until `Release`: what is queued on the
// looper meanwhile waits behind it.
class ReportHold {
 public:
  ReportHold(HookedCallback& heard, const std::string& kind) : gates_(std::make_shared<Gates>()) {
    heard.HookNext(kind, [gates = gates_] {
      gates->inside.Open();
      gates->release.Wait();
    });
  }
  ~ReportHold() { Release(); }
  ReportHold(const ReportHold&) = delete;
  ReportHold& operator=(const ReportHold&) = delete;

  bool Holding() { return gates_->inside.Wait(); }
  void Release() { gates_->release.Open(); }

 private:
  struct Gates {
    zarn_test::OneWayGate inside;
    zarn_test::OneWayGate release;
  };
  std::shared_ptr<Gates> gates_;
};

// A cancel that comes once an answer of the login has arrived, while the step that takes it still
// waits on the busy request looper, ends the login all the same: a failure that the result step
// took is not reported, a profile that arrived is not stored. The cancel finds the answer's
// promise settled and cannot stop the step: only the step's check of its call can.
TEST_F(ImReportE2eTest, ACancelEndsALoginWhoseAnswerWaitsOnTheBusyRequestLooper) {
  struct Case {
    const char* name;
    bool login_fails;  // the held answer is the login's failure, else the profile
    std::function<void(ZarnImAppInterface*)> cancel;
  };
  const auto cancel_login = [](ZarnImAppInterface* im) { im->CancelImLogin(); };
  const auto cancel_all = [](ZarnImAppInterface* im) { im->Cancel(IM_CANCEL_TYPE_ALL); };
  const Case kCases[] = {
      {"CancelImLogin once the failure was taken", true, cancel_login},
      {"Cancel(0) once the failure was taken", true, cancel_all},
      {"CancelImLogin once the profile arrived", false, cancel_login},
      {"Cancel(0) once the profile arrived", false, cancel_all},
  };
  // An answer that reached the library waits for the request looper once the network library's
  // reports have been delivered and the request layer's steps have run, provided its request's
  // continuation was attached before.
  const auto answers_queued = [&] {
    Settle();
    qorv::get_default_executor()->get_looper()->wait_idle();
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    const FakeReply login = c.login_fails
                                ? FakeReply::Error(kLoginTransportError)
                                : FakeReply::Response(zarn_test::ImAuthReply(kUin, "own-id"));
    const FakeReply profile = FakeReply::Response(zarn_test::ImProfileReply("Nick"));
    service().AnswerCmdid(kApp, zarn_test::kImAuthCmdid, c.login_fails ? login.Held() : login);
    service().AnswerCmdid(kApp, zarn_test::kImProfileCmdid,
                          c.login_fails ? profile : profile.Held());
    service().AnswerCmdid(kApp, kImTicketCmdid, FakeReply::Response(zarn_test::ImTicketReply()));
    service().AnswerCmdid(kOtherApp, zarn_test::kImAuthCmdid,
                          FakeReply::Response(zarn_test::ImAuthReply(kUin + 1, "other-id")));
    zarn_test::TempDir dir;
    zarn_test::TempDir other_dir;
    HookedCallback& heard = kept_.Make<HookedCallback>();
    HookedCallback& other_heard = kept_.Make<HookedCallback>();
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir.path());
    im->SetCallback(&heard);

    im->StartImLogin();
    const unsigned int held_cmdid =
        c.login_fails ? zarn_test::kImAuthCmdid : zarn_test::kImProfileCmdid;
    ASSERT_TRUE(service().WaitUntil([&] { return Sent(kApp, held_cmdid) == 1; }));
    ReportHold first(heard, "ticket");
    im->GetImTicket();
    ASSERT_TRUE(first.Holding());
    ASSERT_EQ(service().ReleaseAllHeld(), 1u);
    answers_queued();
    ZarnImAppInterface* other = GetImAppInterface(kOtherApp);
    ReportHold second(other_heard, "login");
    if (c.login_fails) {
      // The result step takes the failure and queues the failure step: behind another id's login
      // report, queued before the result step runs (a login attaches its steps before it returns).
      other->Init(other_dir.path());
      other->SetCallback(&other_heard);
      other->StartImLogin();
      answers_queued();
      first.Release();
      ASSERT_TRUE(second.Holding());
    }
    c.cancel(im);
    first.Release();
    second.Release();
    // A ticket asked for now reports after every step queued before.
    im->GetImTicket();
    ASSERT_TRUE(heard.WaitFor("ticket", 2));
    EXPECT_EQ(heard.Count("login"), c.login_fails ? 0u : 1u);
    EXPECT_EQ(Nickname(im), "");
    im->Uninit();
    other->Uninit();
  }
}

// The application stops the object while a report on a library thread stops it too: the two
// make one stop. When the application's comes first, the report's returns at once (the
// application's waits for the report) and the application's returns once the report has ended;
// when they meet in any order, neither reaches what the other let go of (AddressSanitizer and
// ThreadSanitizer see it when one does) and the object starts again afterwards.
TEST_F(ImReportE2eTest, TwoStopsAtOnceMakeOneStop) {
  const int kRacingRounds = 40;
  for (int round = 0; round <= kRacingRounds; ++round) {
    // Round 0: the application's stop is under way before the report's begins.
    const bool application_first = round == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round);
    service().Reset();
    HookedCallback& heard = kept_.Make<HookedCallback>();
    ZarnImAppInterface* im = StartWithLogin(heard);

    zarn_test::OneWayGate& inside = kept_.Make<zarn_test::OneWayGate>();
    zarn_test::OneWayGate& report_returned = kept_.Make<zarn_test::OneWayGate>();
    std::atomic<bool>& stop_began_first = kept_.Make<std::atomic<bool>>(false);
    std::atomic<bool>& report_ended = kept_.Make<std::atomic<bool>>(false);
    heard.HookNext("login", [this, im, application_first, &inside, &stop_began_first, &report_ended,
                             &report_returned] {
      inside.Open();
      if (application_first) {
        // The application's stop has begun once the object no longer counts as started.
        stop_began_first = service().WaitUntil([&] { return im->AppAccount() == nullptr; });
      }
      im->Uninit();
      report_ended = true;
      report_returned.Open();
    });
    im->StartImLogin();
    ASSERT_TRUE(inside.Wait());
    im->Uninit();
    if (application_first) {
      EXPECT_TRUE(stop_began_first.load());
      EXPECT_TRUE(report_ended.load()) << "the stop returned while a report ran";
    }
    ASSERT_TRUE(report_returned.Wait());
    Settle();
    EXPECT_EQ(service().NetworkCount(kApp), 0u);
    EXPECT_EQ(im->AppAccount(), nullptr);
    EXPECT_EQ(heard.Count("login"), 1u);

    // Stopped once and whole: it starts again.
    im->Init(dir_.path());
    EXPECT_NE(im->AppAccount(), nullptr);
    EXPECT_EQ(service().NetworkCount(kApp), 1u);
    im->Uninit();
    DestroyImAppInterface(kApp);
  }
}

// A report that stopped the object itself goes on in its callback once the stop is made. A stop
// or a release from another thread then still returns only once that report has ended, since
// the application may free its callbacks then.
TEST_F(ImReportE2eTest, AStopAfterOneMadeInsideAReportWaitsForThatReport) {
  struct Case {
    const char* name;
    bool facade_holds;
    // Sets `returned` once a stop it makes has returned.
    std::function<void(ZarnImAppInterface*, std::atomic<bool>& returned)> stop;
  };
  const Case cases[] = {
      {"Uninit", false, [](ZarnImAppInterface* im, std::atomic<bool>&) { im->Uninit(); }},
      {"the application's release, a facade holding", true,
       [](ZarnImAppInterface*, std::atomic<bool>&) { DestroyImAppInterface(kApp); }},
      {"the last holder's release", false,
       [](ZarnImAppInterface*, std::atomic<bool>&) { DestroyImAppInterface(kApp); }},
      // The report is of the start before: the stop of the next one waits for it too.
      {"a new start's Uninit", false,
       [this](ZarnImAppInterface* im, std::atomic<bool>&) {
         im->Init(dir_.path());
         im->Uninit();
       }},
      // And so does a second stop of it that comes while the first is under way: the first wakes
      // it before it waits for the report.
      {"a new start's second Uninit during its first", false,
       [this](ZarnImAppInterface* im, std::atomic<bool>& returned) {
         im->Init(dir_.path());
         std::thread second;
         // The first stop detaches the network object.
         service().SetNetworkHook([&](const FakeCall& call) {
           if (call.op != FakeCall::Op::kSetCallback || call.has_callback || call.appid != kApp ||
               second.joinable()) {
             return;
           }
           second = std::thread([&] {
             im->Uninit();
             returned = true;
           });
           // Long enough for the second stop to begin while the first is under way.
           service().WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(100));
         });
         im->Uninit();
         service().SetNetworkHook(nullptr);
         ASSERT_TRUE(second.joinable());
         second.join();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    HookedCallback& heard = kept_.Make<HookedCallback>();
    ZarnImAppInterface* im = StartWithLogin(heard);
    ZarnImBriefInterface* brief =
        c.facade_holds ? CreateZarnImBriefInterface(kApp, kZarnImBriefInterfaceVersion) : nullptr;
    zarn_test::OneWayGate& stopped = kept_.Make<zarn_test::OneWayGate>();
    zarn_test::OneWayGate& report_returned = kept_.Make<zarn_test::OneWayGate>();
    std::atomic<bool>& returned = kept_.Make<std::atomic<bool>>(false);
    std::atomic<bool>& returned_while_reporting = kept_.Make<std::atomic<bool>>(false);
    heard.HookNext(
        "logout", [this, im, &stopped, &returned, &returned_while_reporting, &report_returned] {
          im->Uninit();
          stopped.Open();
          // Long enough for the other thread's call to return, were it not waiting for this report.
          returned_while_reporting =
              service().WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(300));
          report_returned.Open();
        });
    im->Logout();
    ASSERT_TRUE(stopped.Wait());
    std::thread other([&] {
      c.stop(im, returned);
      returned = true;
    });
    // Not fatal: the thread must be joined.
    EXPECT_TRUE(report_returned.Wait());
    other.join();
    EXPECT_FALSE(returned_while_reporting.load()) << "returned while the report ran";
    DestroyZarnImBriefInterface(brief);
    DestroyImAppInterface(kApp);
  }
}

// The same while that stop is still under way: the application's release, with a facade holding
// the object, comes as the stop detaches the network object on the report's thread.
TEST_F(ImReportE2eTest, AReleaseDuringAStopMadeInsideAReportWaitsForThatReport) {
  HookedCallback& heard = kept_.Make<HookedCallback>();
  ZarnImAppInterface* im = StartWithLogin(heard);
  ZarnImBriefInterface* brief = CreateZarnImBriefInterface(kApp, kZarnImBriefInterfaceVersion);
  std::atomic<bool> returned{false};
  std::atomic<bool> returned_while_reporting{false};
  std::thread other;
  service().SetNetworkHook([&](const zarn_network::FakeCall& call) {
    if (call.op != zarn_network::FakeCall::Op::kSetCallback || call.has_callback ||
        call.appid != kApp || other.joinable()) {
      return;
    }
    other = std::thread([&] {
      DestroyImAppInterface(kApp);
      returned = true;
    });
    // Long enough for the release to return, were it not waiting for the report.
    returned_while_reporting =
        service().WaitUntil([&] { return returned.load(); }, std::chrono::milliseconds(300));
  });
  zarn_test::OneWayGate& report_returned = kept_.Make<zarn_test::OneWayGate>();
  heard.HookNext("logout", [im, &report_returned] {
    im->Uninit();
    report_returned.Open();
  });
  im->Logout();
  // Not fatal: the hook must go, and a thread it started be joined.
  EXPECT_TRUE(report_returned.Wait());
  service().SetNetworkHook(nullptr);
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_FALSE(returned_while_reporting.load()) << "returned while the report ran";
  DestroyZarnImBriefInterface(brief);
}

// `Init` while another thread's `Uninit` of the object waits for a running report starts
// nothing and says so at once, without waiting for the stop; once the stop has returned, `Init`
// starts the object as usual.
TEST_F(ImReportE2eTest, AStartDuringAStopOnAnotherThreadIsRefusedAndSaidSo) {
  HookedCallback& heard = kept_.Make<HookedCallback>();
  ZarnImAppInterface* im = StartWithLogin(heard);

  // The login's report holds the stop up until the start has been tried.
  zarn_test::OneWayGate& inside = kept_.Make<zarn_test::OneWayGate>();
  zarn_test::OneWayGate& tried = kept_.Make<zarn_test::OneWayGate>();
  heard.HookNext("login", [&inside, &tried] {
    inside.Open();
    EXPECT_TRUE(tried.Wait());
  });
  im->StartImLogin();
  ASSERT_TRUE(inside.Wait());
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    im->Uninit();
    stopped = true;
  });
  // The stop has begun once the object no longer counts as started.
  EXPECT_TRUE(service().WaitUntil([&] { return im->AppAccount() == nullptr; }));

  zarn_test::CaptureAppender capture(4);
  im->Init(dir_.path());
  EXPECT_FALSE(stopped.load()) << "the start waited for the stop";
  EXPECT_EQ(im->AppAccount(), nullptr);
  EXPECT_TRUE(capture.contains("the object is stopping on another thread, nothing started"))
      << ::testing::PrintToString(capture.messages());
  tried.Open();
  stopper.join();
  Settle();
  EXPECT_EQ(service().NetworkCount(kApp), 0u);
  EXPECT_EQ(im->AppAccount(), nullptr);

  // The stop is over: the next start starts.
  im->Init(dir_.path());
  EXPECT_NE(im->AppAccount(), nullptr);
  EXPECT_EQ(service().NetworkCount(kApp), 1u);
  im->Uninit();
}

// A sync asked for on another thread while the object stops is either swept with the object's
// queued work or never posted: none of it runs once the object is gone. Another id's report
// holds the shared dispatch looper meanwhile, so that anything left queued would run only after
// the delete (caught by AddressSanitizer).
TEST_F(ImReportE2eTest, ASyncAskedForWhileTheObjectStopsNeverOutlivesIt) {
  constexpr int kRounds = 40;
  constexpr int kAskers = 2;
  ZarnImAppInterface* other = GetImAppInterface(kOtherApp);
  other->Init(dir_.path());
  HookedCallback& holder = kept_.Make<HookedCallback>();
  other->SetCallback(&holder);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    zarn_test::OneWayGate& release = kept_.Make<zarn_test::OneWayGate>();
    zarn_test::OneWayGate& released = kept_.Make<zarn_test::OneWayGate>();
    holder.HookNext("timeout", [&release, &released] {
      release.Wait();
      released.Open();
    });
    ASSERT_EQ(service().AppSessionTimeout(kOtherApp), 1u);
    ASSERT_TRUE(holder.WaitFor("timeout", round + 1));

    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir_.path());
    std::atomic<bool> stop{false};
    std::atomic<int> asked{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&] {
        while (!stop.load()) {
          im->StartImSync(3, 7);
          ++asked;
        }
      });
    }
    EXPECT_TRUE(service().WaitUntil([&] { return asked.load() >= 200; }));
    im->Uninit();
    stop = true;
    for (std::thread& asker : askers) asker.join();
    DestroyImAppInterface(kApp);
    release.Open();
    ASSERT_TRUE(released.Wait());
    Settle();
  }
  EXPECT_EQ(Sent(kApp, zarn_test::kImSyncCmdid), 0u);
  other->Uninit();
}

// A stop behind a flood of pushes waits only for the report that runs. One id's callback holds
// the shared dispatch looper while pushes for both ids queue up behind it; meanwhile the other
// id signs in and the library delivers its pushes. Once the report returns, the stop sweeps its
// id's share of the queue and returns at once, and the other id hears every push of its own.
TEST_F(ImReportE2eTest, AStopBehindAPushBacklogWaitsOnlyForTheRunningReport) {
  constexpr int kBacklog = 80000;  // per id
  // Far longer than the sweep of a backlog takes, far shorter than an item by item erase of it.
  constexpr std::chrono::seconds kPromptStop{5};
  // Bounds of what the flood and the other id's reports take under the sanitizers.
  constexpr std::chrono::minutes kFlood{3};
  service().SetRecordBodies(false);
  service().AnswerCmdid(kOtherApp, zarn_test::kImAuthCmdid,
                        FakeReply::Response(zarn_test::ImAuthReply(kUin, "other-id")));
  service().AnswerCmdid(kOtherApp, zarn_test::kImProfileCmdid,
                        FakeReply::Response(zarn_test::ImProfileReply("Other")));
  HookedCallback& stopping_heard = kept_.Make<HookedCallback>();
  HookedCallback& other_heard = kept_.Make<HookedCallback>();
  ZarnImAppInterface* stopping = GetImAppInterface(kApp);
  ZarnImAppInterface* other = GetImAppInterface(kOtherApp);
  stopping->Init(dir_.path());
  stopping->SetCallback(&stopping_heard);
  other->Init(dir_.path());
  other->SetCallback(&other_heard);

  zarn_test::OneWayGate& inside = kept_.Make<zarn_test::OneWayGate>();
  zarn_test::OneWayGate& release = kept_.Make<zarn_test::OneWayGate>();
  stopping_heard.HookNext("message", [&inside, &release, kFlood] {
    inside.Open();
    EXPECT_TRUE(release.Wait(kFlood));
  });
  constexpr FakePushFilter kAll = FakePushFilter::kAll;
  service().PushSyncMessage(kApp, 1, zarn_test::ImIotPush(kApp, 0, "first"), kAll);
  ASSERT_TRUE(inside.Wait());
  // The other id's pushes name its user, who has signed in by the time they are handled.
  const std::string own_push = zarn_test::ImIotPush(kApp, 0, "queued");
  const std::string other_push = zarn_test::ImIotPush(kOtherApp, kUin, "queued");
  for (int i = 0; i < kBacklog; ++i) {
    service().PushSyncMessage(kApp, 1, own_push, kAll);
    service().PushSyncMessage(kOtherApp, 1, other_push, kAll);
  }
  // Every push waits on the dispatch looper.
  ASSERT_TRUE(service().WaitIdle(kFlood));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    stopping->Uninit();
    stopped = true;
  });
  // The stop has begun once the id no longer counts as started; it waits for the report.
  EXPECT_TRUE(service().WaitUntil([&] { return stopping->AppAccount() == nullptr; }));
  other->StartImLogin();
  EXPECT_TRUE(other_heard.WaitFor("login"));
  EXPECT_EQ(service().PushSyncMessage(kOtherApp, 1, other_push, kAll), 1u);
  EXPECT_TRUE(service().WaitIdle());
  EXPECT_FALSE(stopped.load());

  release.Open();
  EXPECT_TRUE(service().WaitUntil([&] { return stopped.load(); }, kPromptStop));
  stopper.join();
  stopping_heard.Release();
  EXPECT_TRUE(
      service().WaitUntil([&] { return other_heard.Count("message") == kBacklog + 1u; }, kFlood));
  other->Uninit();
  EXPECT_EQ(other_heard.Count("message"), kBacklog + 1u);
}

// The stop unsubscribes the notice it subscribed while the network object is still there, so
// that the library hears of it.
TEST_F(ImReportE2eTest, UninitUnsubscribesTheNoticeBeforeTheNetworkObjectGoes) {
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir_.path());
  EXPECT_EQ(service().NotifySubscriptions(kApp), std::set<unsigned int>{3490});
  im->Uninit();
  std::vector<FakeCall::Op> ops;
  for (const FakeCall& call : service().Calls()) {
    if (call.appid != kApp) continue;
    if (call.op == FakeCall::Op::kUnsubscribeNotify) {
      EXPECT_EQ(call.ids, std::vector<unsigned int>{3490});
      ops.push_back(call.op);
    } else if (call.op == FakeCall::Op::kDelete) {
      ops.push_back(call.op);
    }
  }
  EXPECT_EQ(ops,
            (std::vector<FakeCall::Op>{FakeCall::Op::kUnsubscribeNotify, FakeCall::Op::kDelete}));
}

// Notes what it hears; from each report of the kind `throws` names it throws after noting it, as
// an application with a bug would.
class ThrowingCallback : public ZarnImAppCallback, public zarn_test::ImEventLog {
 public:
  void OnImLoginComplete(int error) override { Heard("login", error); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Heard("ticket", error);
  }
  void OnInitContactsComplete(int error) override { Heard("init", error); }
  void OnContactUpdate(int type, const std::string& zarnimid, const std::string&) override {
    Heard("contact", type, zarnimid);
  }
  void OnAppSessionTimeout() override { Heard("timeout", 0); }

  std::string throws;
  bool std_exception = true;

 private:
  void Heard(const char* kind, int code, const std::string& text = "") {
    Add(kind, code, text);
    if (throws != kind) return;
    if (std_exception) throw std::runtime_error(std::string("application bug in ") + kind);
    throw kind;
  }
};

// A callback that throws is heard out: the callback after it hears the same report, the work
// that reported ends as if the callback had returned (the page of contacts is stored whole and
// the download ends, so that a later InitImContact reports), later reports of the kind come as
// usual, and the throw is said in one level-4 line naming the callback.
TEST_F(ImReportE2eTest, ACallbackThatThrowsIsHeardOutAndTheWorkGoesOn) {
  struct Case {
    const char* operation;  // the callback that throws
    const char* throws;     // the kind of report it throws from
    bool std_exception;
    const char* done;  // the kind of report that ends each round
    std::function<void(ZarnImAppInterface*)> act;
    std::size_t contacts;  // stored in the end
  };
  const auto download = [](ZarnImAppInterface* im) { im->InitImContact(); };
  const Case kCases[] = {
      {"OnContactUpdate", "contact", true, "init", download, 12},
      {"OnContactUpdate", "contact", false, "init", download, 12},
      {"OnInitContactsComplete", "init", true, "init", download, 12},
      {"OnImLoginComplete", "login", true, "login",
       [](ZarnImAppInterface* im) { im->StartImLogin(); }, 0},
      {"OnGetThingTicket", "ticket", false, "ticket",
       [](ZarnImAppInterface* im) { im->GetImTicket(); }, 0},
      {"OnAppSessionTimeout", "timeout", true, "timeout",
       [this](ZarnImAppInterface*) { service().AppSessionTimeout(kApp); }, 0},
  };
  std::vector<std::pair<std::string, std::string>> page;
  for (int i = 0; i < 12; ++i) page.emplace_back("friend-" + std::to_string(i), "Friend");
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.operation) + (c.std_exception ? "" : ", no std::exception"));
    service().Reset();
    service().AnswerCmdid(
        kApp, zarn_test::kImInitCmdid,
        FakeReply::Response(zarn_test::ImInitPage(zarn_test::ImContactCmds(page), "k1", "k1")));
    service().AnswerCmdid(kApp, zarn_test::kImSyncCmdid,
                          FakeReply::Response(zarn_test::ImSyncPage({}, "k2")));
    service().AnswerCmdid(kApp, zarn_test::kImAuthCmdid,
                          FakeReply::Response(zarn_test::ImAuthReply(kUin, "own-id")));
    service().AnswerCmdid(kApp, zarn_test::kImProfileCmdid,
                          FakeReply::Response(zarn_test::ImProfileReply("Nick")));
    service().AnswerCmdid(kApp, kImTicketCmdid, FakeReply::Response(zarn_test::ImTicketReply()));
    // A download finished by an earlier case would not run again.
    zarn_test::TempDir dir;
    // In ascending order of address: the one that throws hears each report first.
    auto& heard = kept_.Make<std::array<ThrowingCallback, 2>>();
    heard[0].throws = c.throws;
    heard[0].std_exception = c.std_exception;
    zarn_test::CaptureAppender capture(4);
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir.path());
    for (ThrowingCallback& h : heard) im->SetCallback(&h);

    for (std::size_t round = 1; round <= 2; ++round) {
      SCOPED_TRACE(round);
      c.act(im);
      ASSERT_TRUE(heard[1].WaitFor(c.done, round));
      Settle();
    }
    EXPECT_EQ(heard[0].Events(), heard[1].Events());
    EXPECT_EQ(heard[1].Count(c.throws), c.throws == std::string("contact") ? 12u : 2u);
    EXPECT_EQ(im->GetAllImContact().size(), c.contacts);
    const std::vector<zarn_test::CapturedLine> said =
        capture.linesContaining(std::string("the application's ") + c.operation + " threw");
    for (const zarn_test::CapturedLine& line : said) {
      EXPECT_EQ(line.level, 4);
      EXPECT_NE(line.message.find(c.std_exception ? "application bug in" : "no std::exception"),
                std::string::npos)
          << line.message;
    }
    EXPECT_EQ(said.size(), heard[0].Count(c.throws));
    im->Uninit();
    DestroyImAppInterface(kApp);
  }
}

}  // namespace
