// The IM core object as an application meets it: libzarn.so's exports and public headers, and
// the network stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_notify.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_secrets.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr char kAppA[] = "app-e2e-a";
constexpr char kAppB[] = "app-e2e-b";
using zarn_test::kImAuthCmdid;
using zarn_test::kImProfileCmdid;
constexpr unsigned long kUin = 4294967301UL;
constexpr unsigned int kRawCmdid = 9001;

// The ways a report reaches callbacks: to every registered one (a logout), to the subscribers of
// a notice, and a raw request's answer to its own callback.
enum class ReportPath { kToEveryCallback, kToSubscribers, kRawAnswer };

// What the application heard, in order.
class Recorder : public ZarnImAppCallback, public zarn_test::EventLog<std::pair<std::string, int>> {
  static auto Of(const std::string& kind) {
    return [kind](const std::pair<std::string, int>& e) { return e.first == kind; };
  }

 public:
  void OnImLoginComplete(int error) override { Add({"login", error}); }
  void OnLogoutComplete(int error) override { Add({"logout", error}); }
  void OnGetThingTicket(int error, const std::string&, unsigned int) override {
    Add({"ticket", error});
  }
  void OnInitContactsComplete(int error) override { Add({"contacts", error}); }

  // The reports of `kind`.
  std::size_t Count(const std::string& kind) const { return EventLog::Count(Of(kind)); }
  bool WaitFor(const std::string& kind, std::size_t count = 1) const {
    return EventLog::WaitFor(Of(kind), count);
  }
};

std::string AuthReply(int ret, bool with_session = true) {
  zarn::ImAuthResponse response;
  response.mutable_baseresp()->set_ret(ret);
  if (with_session) {
    response.mutable_authsectresp()->set_uin(kUin);
    response.mutable_authsectresp()->set_clientsessionkey(zarn_test::kImClientSessionKey);
    response.mutable_authsectresp()->set_svrsessionkey(zarn_test::kImServerSessionKey);
  }
  response.mutable_acctsectresp()->set_zarnimid("im-id-a");
  return response.SerializeAsString();
}

std::string ProfileReply(int ret) {
  zarn::ModUserInfo profile;
  profile.set_uin(kUin);
  profile.set_nickname("Nick");
  profile.set_smallheadimgurl("http://s");
  profile.set_bigheadimgurl("http://b");
  return zarn_test::ImProfileReply(ret, &profile);
}

zarnim::UserProfileInfo Profile(ZarnImAppInterface* im) {
  zarnim::UserProfileInfo profile;
  EXPECT_TRUE(profile.ParseFromString(im->GetImProfile()));
  return profile;
}

std::string AccountKey(const std::string& file, const std::string& key) {
  return zarn_test::AccountValue(file, key);
}

class ImE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    im_ = GetImAppInterface(kAppA);
  }
  // The objects stop before what the cases registered with them or with the service goes
  // (`kept_` and the recorder are members): a case that fails a wait returns with reports on
  // their way.
  void TearDown() override {
    DestroyImAppInterface(kAppA);
    DestroyImAppInterface(kAppB);
    service().SetTeardownWaits(true);
  }
  FakeService& service() { return FakeService::Instance(); }
  std::string CacheDir(const char* appid) { return dir_.path() + "/zarnim_cache/" + appid; }
  std::string AccountFile(const char* appid) { return CacheDir(appid) + "/im_account.ini"; }
  // Lets every reply and push that is due arrive, and their work run.
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }
  // Registers `callbacks` with `im_`, each subscribed to the notice for the application.
  void Listen(const std::vector<ZarnImAppCallback*>& callbacks) {
    for (ZarnImAppCallback* callback : callbacks) {
      im_->SetCallback(callback);
      im_->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(callback), {4800});
    }
  }
  // Makes `im_` report through `path`; a raw answer goes to `raw` alone.
  void MakeReport(ReportPath path, ZarnImAppCallback* raw) {
    switch (path) {
      case ReportPath::kToEveryCallback:
        im_->Logout();
        break;
      case ReportPath::kToSubscribers:
        service().PushNotify(kAppA, 3490, zarn_test::ImNotify(kAppA, 0, 4800, "notice"));
        break;
      case ReportPath::kRawAnswer: {
        service().AnswerCmdid(kAppA, kRawCmdid, FakeReply::Response("answer"));
        ImAppRequest request;
        request.set_cmdid(kRawCmdid);
        request.set_url("/raw/report");
        EXPECT_NE(im_->SendAppRequest(request, raw), 0u);
        break;
      }
    }
  }

  zarn_test::TempDir dir_;
  ZarnImAppInterface* im_ = nullptr;
  Recorder recorder_;
  zarn_test::KeptObjects kept_;
};

TEST_F(ImE2eTest, InitMakesOwnerOnlyFilesAndKeepsTheDeviceIdAcrossARestart) {
  zarn_test::CaptureAppender capture(1);
  im_->Init(dir_.path());
  EXPECT_EQ(zarn_test::FileMode(CacheDir(kAppA)), 0700);
  EXPECT_EQ(zarn_test::FileMode(AccountFile(kAppA)), 0600);
  EXPECT_NE(zarn_test::FileMode(CacheDir(kAppA) + "/main.sqlite"), -1);
  const std::string device_id = AccountKey(AccountFile(kAppA), "kImKeyDeviceid");
  EXPECT_EQ(qorv::base64_decode(device_id).size(), 32u);
  EXPECT_TRUE(capture.contains("generate device_id = <32 bytes>"));
  EXPECT_FALSE(capture.contains(device_id));
  EXPECT_EQ(service().NotifySubscriptions(kAppA), std::set<unsigned int>{3490});
  EXPECT_NE(im_->AppAccount(), nullptr);
  EXPECT_NE(im_->AppNetwork(), nullptr);
  EXPECT_EQ(im_->AppId(), kAppA);

  // A second Init changes nothing.
  im_->Init(dir_.path());
  EXPECT_EQ(service().NetworkCount(kAppA), 1u);

  im_->Uninit();
  EXPECT_EQ(service().NetworkCount(kAppA), 0u);
  EXPECT_EQ(im_->AppAccount(), nullptr);
  EXPECT_EQ(im_->AppNetwork(), nullptr);
  EXPECT_EQ(AccountKey(AccountFile(kAppA), "kImKeyZarnImInitComplete"), "false");

  capture.clear();
  im_->Init(dir_.path());
  EXPECT_EQ(AccountKey(AccountFile(kAppA), "kImKeyDeviceid"), device_id);
  EXPECT_TRUE(capture.contains("get device_id = <32 bytes>"));
  im_->Uninit();
}

// An application id names its cache directory: one that is not a plain name starts nothing and
// writes nothing, wherever it would have led.
TEST_F(ImE2eTest, AnApplicationIdThatIsNotAPlainNameStartsNothing) {
  const std::string kRefused[] = {"", ".", "..", "../escape", "a/b", std::string("a\0b", 3)};
  for (const std::string& appid : kRefused) {
    SCOPED_TRACE(appid);
    ZarnImAppInterface* im = GetImAppInterface(appid);
    ASSERT_NE(im, nullptr);
    im->Init(dir_.path() + "/inner");
    im->StartImLogin();
    EXPECT_EQ(im->GetRealUin(), 0u);
    im->Uninit();
    DestroyImAppInterface(appid);
  }
  Settle();
  EXPECT_TRUE(service().Requests("").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/inner"));
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/escape"));
}

// Before `Init` and after `Uninit` an operation does nothing but say so and report that: a
// callback registered meanwhile hears that once, the server is sent nothing, and the next start
// owes it nothing more.
TEST_F(ImE2eTest, OperationsBeforeInitAndAfterUninitDoNothingButSaySo) {
  struct Case {
    const char* name;
    void (*call)(ZarnImAppInterface*);
    const char* report;
  };
  const Case kCases[] = {
      {"Logout", [](ZarnImAppInterface* im) { im->Logout(); }, "logout"},
      {"StartImLogin", [](ZarnImAppInterface* im) { im->StartImLogin(); }, "login"},
      {"GetImTicket", [](ZarnImAppInterface* im) { im->GetImTicket(); }, "ticket"},
      {"InitImContact", [](ZarnImAppInterface* im) { im->InitImContact(); }, "contacts"},
  };
  zarn_test::CaptureAppender capture(4);
  for (const bool after_uninit : {false, true}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(::testing::Message()
                   << c.name << (after_uninit ? " after Uninit" : " before Init"));
      // A fresh object of the id, never started.
      DestroyImAppInterface(kAppA);
      im_ = GetImAppInterface(kAppA);
      if (after_uninit) {
        im_->Init(dir_.path());
        im_->Uninit();
      }
      recorder_.Clear();
      capture.clear();
      im_->SetCallback(&recorder_);
      c.call(im_);
      EXPECT_TRUE(capture.contains("Not init, please init first!!!"));
      const std::vector<std::pair<std::string, int>> told = {{c.report, kZarnImErrNotStarted}};
      ASSERT_TRUE(recorder_.WaitForSize(1));
      EXPECT_EQ(recorder_.Events(), told);
      EXPECT_EQ(Profile(im_).zarnimid(), "");
      EXPECT_EQ(im_->GetRealUin(), 0u);
      im_->Init(dir_.path());
      Settle();
      EXPECT_TRUE(service().Requests(kAppA).empty());
      EXPECT_EQ(recorder_.Events(), told);
      im_->Uninit();
    }
  }
}

// A stop from another thread while `Init` runs finds the start either whole, and stops all of it,
// or not made yet, and returns: no start is left counting as initialised with its account and
// adapter deleted, where the next operation reads the deleted account. A reader on a third thread
// keeps the object's lock busy, so that the stop often comes while `Init` waits for it at its end.
TEST_F(ImE2eTest, AStopRacingInitStopsTheWholeStartOrNone) {
  constexpr int kRounds = 100;
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    while (!done.load()) im_->Uninit();
  });
  std::thread reader([&] {
    while (!done.load()) im_->GetRealUin();
  });
  for (int round = 0; round < kRounds; ++round) {
    im_->Init(dir_.path());
    // Returns once this start is stopped, by this thread or the other: the next `Init` starts.
    im_->Uninit();
  }
  done = true;
  stopper.join();
  reader.join();
  im_->Uninit();
  EXPECT_EQ(im_->AppAccount(), nullptr);
  EXPECT_EQ(service().NetworkCount(kAppA), 0u);
  // Stopped whole: it starts again.
  im_->Init(dir_.path());
  EXPECT_NE(im_->AppAccount(), nullptr);
}

TEST_F(ImE2eTest, LoginChainReportsOnceStoresTheProfileAndHandsOverTheSession) {
  service().AnswerCmdid(kAppA, kImAuthCmdid, FakeReply::Response(AuthReply(0)));
  service().AnswerCmdid(kAppA, kImProfileCmdid, FakeReply::Response(ProfileReply(0)));
  zarn_test::CaptureAppender capture(0);
  im_->Init(dir_.path());
  im_->SetCallback(&recorder_);
  im_->SetCallback(&recorder_);
  im_->StartImLogin();
  ASSERT_TRUE(recorder_.WaitFor("login"));
  ASSERT_TRUE(service().WaitUntil([&] { return Profile(im_).nickname() == "Nick"; }));
  Settle();
  EXPECT_EQ(recorder_.Events(), (std::vector<std::pair<std::string, int>>{{"login", 0}}));
  const zarnim::UserProfileInfo profile = Profile(im_);
  EXPECT_EQ(profile.zarnimid(), "im-id-a");
  EXPECT_EQ(profile.uin(), kUin);
  EXPECT_EQ(profile.smallheadurl(), "http://s");
  EXPECT_EQ(profile.bigheadurl(), "http://b");
  EXPECT_EQ(im_->GetRealUin(), kUin);
  const auto sessions = service().Calls(FakeCall::Op::kUpdateSession);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].appid, kAppA);
  EXPECT_EQ(sessions[0].kind, 3);
  zarn::ImGetProfileRequest sent;
  ASSERT_TRUE(sent.ParseFromString(service().Requests(kAppA).back().body));
  EXPECT_EQ(sent.baserequest().uin(), kUin);
  EXPECT_FALSE(capture.contains(zarn_test::kImClientSessionKey));
  EXPECT_FALSE(capture.contains(zarn_test::kImServerSessionKey));
  EXPECT_FALSE(
      capture.contains(qorv::base64_decode(AccountKey(AccountFile(kAppA), "kImKeyDeviceid"))));

  // Logout sends nothing and keeps the login.
  im_->Logout();
  ASSERT_TRUE(recorder_.WaitFor("logout"));
  EXPECT_EQ(recorder_.Events().back(), std::make_pair(std::string("logout"), 0));
  EXPECT_EQ(im_->GetRealUin(), kUin);
  im_->Uninit();
}

TEST_F(ImE2eTest, EachFailureOfTheChainIsReportedOnce) {
  struct Case {
    const char* name;
    FakeReply auth;
    int code;
    bool profile_sent;
  };
  const Case cases[] = {
      {"server refuses", FakeReply::Response(AuthReply(-21)), -21, false},
      {"transport error", FakeReply::Error(-4), -4, false},
      {"unreadable", FakeReply::Garbage(), 1, false},
      {"no session part", FakeReply::Response(AuthReply(0, false)), 1, false},
      {"profile fails", FakeReply::Response(AuthReply(0)), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    Recorder& recorder = kept_.Make<Recorder>();
    service().AnswerCmdid(kAppA, kImAuthCmdid, c.auth);
    service().AnswerCmdid(kAppA, kImProfileCmdid, FakeReply::Response(ProfileReply(-30)));
    im_->Init(dir_.path());
    im_->SetCallback(&recorder);
    im_->StartImLogin();
    ASSERT_TRUE(recorder.WaitFor("login"));
    ASSERT_TRUE(service().WaitForRequests(kAppA, c.profile_sent ? 2 : 1));
    Settle();
    EXPECT_EQ(recorder.Events(), (std::vector<std::pair<std::string, int>>{{"login", c.code}}));
    EXPECT_EQ(service().Requests(kAppA).size(), c.profile_sent ? 2u : 1u);
    EXPECT_EQ(Profile(im_).nickname(), "");
    EXPECT_EQ(service().Calls(FakeCall::Op::kUpdateSession).size(), c.code == 0 ? 1u : 0u);
    im_->Uninit();
  }
}

TEST_F(ImE2eTest, ASecondLoginCancelsTheFirstWhichReportsNothing) {
  service().AnswerCmdid(kAppA, kImProfileCmdid, FakeReply::Response(ProfileReply(0)));
  int& sends = kept_.Make<int>(0);
  service().AnswerCmdid(kAppA, kImAuthCmdid, [&sends](const zarn_network::FakeRequest&) {
    return ++sends == 1 ? FakeReply::Response(AuthReply(0)).Held()
                        : FakeReply::Response(AuthReply(0));
  });
  im_->Init(dir_.path());
  im_->SetCallback(&recorder_);
  im_->StartImLogin();
  im_->StartImLogin();
  ASSERT_TRUE(recorder_.WaitFor("login"));
  EXPECT_EQ(service().Calls(FakeCall::Op::kCancelTask).size(), 1u);
  service().ReleaseAllHeld();
  Settle();
  im_->CancelImLogin();
  EXPECT_EQ(recorder_.Count("login"), 1u);
  EXPECT_EQ(service().Calls(FakeCall::Op::kUpdateSession).size(), 1u);
  im_->Uninit();
}

// One application thread logs in again and again while another logs out, so that logins end
// as logouts come (under ThreadSanitizer: no login's end touches what a logout writes). Whatever
// is reported succeeded, and the last login and the last logout are reported.
TEST_F(ImE2eTest, LoginsEndingAsLogoutsComeReportOnlySuccess) {
  service().AnswerCmdid(kAppA, kImAuthCmdid, FakeReply::Response(AuthReply(0)));
  service().AnswerCmdid(kAppA, kImProfileCmdid, FakeReply::Response(ProfileReply(0)));
  im_->Init(dir_.path());
  im_->SetCallback(&recorder_);
  constexpr std::size_t kRounds = 100;
  std::thread logins([this] {
    for (std::size_t round = 0; round < kRounds; ++round) {
      const std::size_t heard = recorder_.Count("login");
      im_->StartImLogin();
      // Now and then the next login comes as this one ends.
      if (round % 2 == 1) recorder_.WaitFor("login", heard + 1);
    }
  });
  for (std::size_t round = 0; round < kRounds; ++round) {
    im_->Logout();
    std::this_thread::yield();
  }
  logins.join();
  Settle();
  const std::size_t logins_heard = recorder_.Count("login");
  const std::size_t logouts_heard = recorder_.Count("logout");
  im_->StartImLogin();
  im_->Logout();
  ASSERT_TRUE(recorder_.WaitFor("login", logins_heard + 1));
  ASSERT_TRUE(recorder_.WaitFor("logout", logouts_heard + 1));
  Settle();
  for (const auto& event : recorder_.Events()) EXPECT_EQ(event.second, 0) << event.first;
  im_->Uninit();
}

TEST_F(ImE2eTest, TwoCallbacksHearEachReportInAddressOrder) {
  struct Ordered : Recorder {
    void OnLogoutComplete(int) override { order->Add(this); }
    zarn_test::EventLog<const void*>* order = nullptr;
  };
  auto& order = kept_.Make<zarn_test::EventLog<const void*>>();
  auto& both = kept_.Make<std::array<Ordered, 2>>();
  for (Ordered& each : both) each.order = &order;
  im_->Init(dir_.path());
  im_->SetCallback(&both[1]);
  im_->SetCallback(&both[0]);
  im_->SetCallback(nullptr);
  im_->Logout();
  ASSERT_TRUE(order.WaitForSize(2));
  EXPECT_EQ(order.Events(), (std::vector<const void*>{&both[0], &both[1]}));
  im_->RemoveCallback(reinterpret_cast<unsigned long>(&both[0]));
  im_->RemoveCallback(reinterpret_cast<unsigned long>(&both[1]));
  im_->Uninit();
}

// The application may free a callback once `RemoveCallback` returns: a report running to it on
// another thread ends first, one removed by an earlier callback of the same report is skipped,
// and a callback that removes itself or another from inside its report does not wait on itself.
// This holds for the reports to every callback, for those to the subscribers of a notice and for
// the answer of a raw request, which goes to its own callback only.
TEST_F(ImE2eTest, RemovingACallbackWaitsForItsRunningReportAndSkipsItAfterwards) {
  struct Hooked : Recorder {
    std::function<void()> hook;
    std::atomic<int> heard{0};
    void Heard() {
      ++heard;
      if (hook) hook();
    }
    void OnLogoutComplete(int) override { Heard(); }
    void OnReceiveZarnThirdNotify(unsigned int, const std::string&) override { Heard(); }
    void OnReceiveAppResponse(unsigned int, int, const ImAppResponse*) override { Heard(); }
  };
  enum class Removal { kFromAnotherThread, kOtherFromInside, kItselfFromInside };
  im_->Init(dir_.path());
  for (ReportPath report :
       {ReportPath::kToEveryCallback, ReportPath::kToSubscribers, ReportPath::kRawAnswer}) {
    for (Removal removal :
         {Removal::kFromAnotherThread, Removal::kOtherFromInside, Removal::kItselfFromInside}) {
      SCOPED_TRACE(::testing::Message() << "report " << static_cast<int>(report) << " removal "
                                        << static_cast<int>(removal));
      // Reported in address order: both[0] first, both[2] tells the end. A raw answer goes to
      // both[0] alone.
      struct Stage {
        std::array<Hooked, 3> both;
        std::mutex mutex;
        std::condition_variable cond;
        bool inside = false;
        bool release = false;
      };
      Stage& stage = kept_.Make<Stage>();
      std::array<Hooked, 3>& both = stage.both;
      const auto id = [&both](int i) { return reinterpret_cast<unsigned long>(&both[i]); };
      std::mutex& mutex = stage.mutex;
      std::condition_variable& cond = stage.cond;
      switch (removal) {
        case Removal::kFromAnotherThread:
          both[0].hook = [&stage] {
            std::unique_lock<std::mutex> lock(stage.mutex);
            stage.inside = true;
            stage.cond.notify_all();
            stage.cond.wait_for(lock, zarn_test::kWaitCeiling, [&] { return stage.release; });
          };
          break;
        case Removal::kOtherFromInside:
          both[0].hook = [im = im_, id] { im->RemoveCallback(id(1)); };
          break;
        case Removal::kItselfFromInside:
          both[0].hook = [im = im_, id] { im->RemoveCallback(id(0)); };
          break;
      }
      Listen({&both[0], &both[1], &both[2]});
      MakeReport(report, &both[0]);
      if (removal == Removal::kFromAnotherThread) {
        {
          std::unique_lock<std::mutex> lock(mutex);
          ASSERT_TRUE(cond.wait_for(lock, zarn_test::kWaitCeiling, [&] { return stage.inside; }));
        }
        std::atomic<bool> removed{false};
        std::thread remover([&] {
          im_->RemoveCallback(id(0));
          removed = true;
        });
        EXPECT_FALSE(
            service().WaitUntil([&] { return removed.load(); }, std::chrono::milliseconds(50)))
            << "RemoveCallback returned while a report ran in the callback";
        {
          std::lock_guard<std::mutex> lock(mutex);
          stage.release = true;
        }
        cond.notify_all();
        remover.join();
      }
      const bool raw = report == ReportPath::kRawAnswer;
      ASSERT_TRUE(service().WaitUntil([&] { return both[raw ? 0 : 2].heard.load() == 1; }));
      Settle();
      EXPECT_EQ(both[0].heard.load(), 1);
      EXPECT_EQ(both[1].heard.load(), raw || removal == Removal::kOtherFromInside ? 0 : 1);
      EXPECT_EQ(both[2].heard.load(), raw ? 0 : 1);
      for (int i = 0; i < 3; ++i) im_->RemoveCallback(id(i));
    }
  }
  im_->Uninit();
}

// An application may destroy the object from inside a report: the answer of a raw request, a
// report to every callback, a notice to its subscribers. Nothing of the object is reached once
// that report returns, and the callbacks after it hear nothing.
TEST_F(ImE2eTest, DestroyingTheObjectFromInsideAReportIsSafe) {
  struct Destroying : Recorder {
    std::atomic<int> heard{0};
    void Heard() {
      DestroyImAppInterface(kAppA);
      ++heard;
    }
    void OnReceiveAppResponse(unsigned int, int, const ImAppResponse*) override { Heard(); }
    void OnLogoutComplete(int) override { Heard(); }
    void OnReceiveZarnThirdNotify(unsigned int, const std::string&) override { Heard(); }
  };
  for (ReportPath report :
       {ReportPath::kRawAnswer, ReportPath::kToEveryCallback, ReportPath::kToSubscribers}) {
    SCOPED_TRACE(static_cast<int>(report));
    auto& both = kept_.Make<std::array<Destroying, 2>>();  // both[0] is reported to first
    im_ = GetImAppInterface(kAppA);
    im_->Init(dir_.path());
    Listen({&both[0], &both[1]});
    MakeReport(report, &both[0]);
    ASSERT_TRUE(service().WaitUntil([&] { return both[0].heard.load() == 1; }));
    Settle();
    EXPECT_EQ(both[1].heard.load(), 0);
  }
  // A new object of the id works.
  im_ = GetImAppInterface(kAppA);
  im_->Init(dir_.path());
  im_->Uninit();
}

TEST_F(ImE2eTest, TwoApplicationIdsKeepTheirStateApart) {
  service().AnswerCmdid(kAppA, kImAuthCmdid, FakeReply::Response(AuthReply(0)));
  service().AnswerCmdid(kAppA, kImProfileCmdid, FakeReply::Response(ProfileReply(0)));
  ZarnImAppInterface* other = GetImAppInterface(kAppB);
  ASSERT_NE(other, im_);
  EXPECT_EQ(GetImAppInterface(kAppA), im_);
  Recorder& other_recorder = kept_.Make<Recorder>();
  im_->Init(dir_.path());
  other->Init(dir_.path());
  im_->SetCallback(&recorder_);
  other->SetCallback(&other_recorder);
  im_->StartImLogin();
  ASSERT_TRUE(recorder_.WaitFor("login"));
  ASSERT_TRUE(service().WaitUntil([&] { return Profile(im_).nickname() == "Nick"; }));
  Settle();
  EXPECT_TRUE(other_recorder.Events().empty());
  EXPECT_EQ(other->GetRealUin(), 0u);
  EXPECT_EQ(Profile(other).nickname(), "");
  EXPECT_NE(AccountKey(AccountFile(kAppA), "kImKeyDeviceid"),
            AccountKey(AccountFile(kAppB), "kImKeyDeviceid"));
  for (const FakeCall& call : service().Calls(FakeCall::Op::kUpdateSession)) {
    EXPECT_EQ(call.appid, kAppA);
  }
  // Stopping one leaves the other working.
  im_->Uninit();
  other->Logout();
  ASSERT_TRUE(other_recorder.WaitFor("logout"));
  EXPECT_EQ(recorder_.Count("logout"), 0u);
  other->Uninit();
}

// Stops the object in every phase of the login chain while replies are held and pushes arrive:
// nothing reaches the application once the stop has returned, and nothing is left running.
TEST_F(ImE2eTest, StopWithTheLoginInFlightLeavesNothingBehind) {
  enum class Stop { kUninit, kDestroy };
  enum class Phase { kLoginHeld, kProfileHeld };
  for (bool waits : {true, false}) {
    for (Stop stop : {Stop::kUninit, Stop::kDestroy}) {
      for (Phase phase : {Phase::kLoginHeld, Phase::kProfileHeld}) {
        for (int round = 0; round < 20; ++round) {
          SCOPED_TRACE(::testing::Message()
                       << "waits " << waits << " destroy " << (stop == Stop::kDestroy)
                       << " profile held " << (phase == Phase::kProfileHeld) << " round " << round);
          service().Reset();
          service().SetTeardownWaits(waits);
          FakeReply auth = FakeReply::Response(AuthReply(0));
          FakeReply profile = FakeReply::Response(ProfileReply(0));
          if (phase == Phase::kLoginHeld) auth = auth.Held();
          if (phase == Phase::kProfileHeld) profile = profile.Held();
          service().AnswerCmdid(kAppA, kImAuthCmdid, auth);
          service().AnswerCmdid(kAppA, kImProfileCmdid, profile);
          Recorder& recorder = kept_.Make<Recorder>();
          ZarnImAppInterface* im = GetImAppInterface(kAppA);
          im->Init(dir_.path());
          im->SetCallback(&recorder);
          im->StartImLogin();
          ASSERT_TRUE(service().WaitForRequests(kAppA, phase == Phase::kLoginHeld ? 1 : 2));
          service().PushNotify(kAppA, 3490, "notice", zarn_network::FakePushFilter::kAll);
          service().PushSyncMessage(kAppA, 1, "message", zarn_network::FakePushFilter::kAll);
          service().AppSessionTimeout(kAppA);
          if (stop == Stop::kUninit) {
            im->Uninit();
          } else {
            DestroyImAppInterface(kAppA);
          }
          const std::size_t heard = recorder.Events().size();
          EXPECT_EQ(service().NetworkCount(kAppA), 0u);
          EXPECT_EQ(service().ReleaseAllHeld(), 0u);
          service().PushNotify(kAppA, 3490, "late", zarn_network::FakePushFilter::kAll);
          Settle();
          EXPECT_EQ(recorder.Events().size(), heard);
          EXPECT_EQ(heard, phase == Phase::kLoginHeld ? 0u : 1u);
          if (stop == Stop::kUninit) DestroyImAppInterface(kAppA);
        }
      }
    }
  }
}

}  // namespace
