// The full, brief and voice-call facades as an application meets them: libzarn.so's exports and
// public headers, with the network stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/env_number.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/kept_objects.h"
#include "tests/support/live_allocations.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/temp_dir.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::ImEvent;

constexpr char kApp[] = "app-a";
using zarn_test::kImAuthCmdid;

// Releases a facade with its own export when it goes out of scope.
template <class Facade, void (*Destroy)(Facade*)>
using Owned = std::unique_ptr<Facade, std::integral_constant<decltype(Destroy), Destroy>>;
using FullFacade = Owned<ZarnImInterface, DestroyZarnImInterface>;
using BriefFacade = Owned<ZarnImBriefInterface, DestroyZarnImBriefInterface>;
using VoipFacade = Owned<ZarnImVoipInterface, DestroyZarnImVoipInterface>;

FullFacade MakeFull() { return FullFacade(CreateZarnImInterface(kApp, kZarnImInterfaceVersion)); }
BriefFacade MakeBrief() {
  return BriefFacade(CreateZarnImBriefInterface(kApp, kZarnImBriefInterfaceVersion));
}
VoipFacade MakeVoip() {
  return VoipFacade(CreateZarnImVoipInterface(kApp, kZarnImVoipInterfaceVersion));
}

class ImFacadeE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service().Reset();
    // Every login fails at once, so that each one reports.
    service().AnswerCmdid(kApp, kImAuthCmdid, FakeReply::Error(-4));
  }
  // The object stops before what the cases registered with it goes (`kept_` is a member): a case
  // that fails a wait returns with reports on their way.
  void TearDown() override { DestroyImAppInterface(kApp); }
  FakeService& service() { return FakeService::Instance(); }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }

  zarn_test::TempDir dir_;
  zarn_test::KeptObjects kept_;
};

TEST_F(ImFacadeE2eTest, AWrongVersionGivesNullAndMakesNoCoreObject) {
  struct Case {
    const char* name;
    std::function<bool(long long)> create;  // true when a facade was made (and released)
    long long right;
  };
  const Case cases[] = {
      {"full",
       [](long long v) {
         ZarnImInterface* f = CreateZarnImInterface(kApp, v);
         DestroyZarnImInterface(f);
         return f != nullptr;
       },
       kZarnImInterfaceVersion},
      {"brief",
       [](long long v) {
         ZarnImBriefInterface* f = CreateZarnImBriefInterface(kApp, v);
         DestroyZarnImBriefInterface(f);
         return f != nullptr;
       },
       kZarnImBriefInterfaceVersion},
      {"voice call",
       [](long long v) {
         ZarnImVoipInterface* f = CreateZarnImVoipInterface(kApp, v);
         DestroyZarnImVoipInterface(f);
         return f != nullptr;
       },
       kZarnImVoipInterfaceVersion},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (long long wrong : {201912242135LL, 201910152135LL, 0LL}) {
      if (wrong == c.right) continue;
      EXPECT_FALSE(c.create(wrong));
      // No core object was registered: a new one takes the id.
      ZarnImAppInterface* made = CreateImAppInterface(kApp);
      EXPECT_EQ(GetImAppInterface(kApp), made);
      DestroyImAppInterface(kApp);
    }
    EXPECT_TRUE(c.create(c.right));
    DestroyImAppInterface(kApp);
  }
}

// Each facade's lines, and the core object's, name the source file that the system's log texts
// name for them.
TEST_F(ImFacadeE2eTest, LinesNameTheSourceFilesOfTheSystemsLogTexts) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* message;   // the lines checked: those whose message holds it
    const char* function;  // and, where not null, written by this function
    const char* source;
  };
  const Case cases[] = {
      {"full facade", [] { MakeFull(); }, "", "CreateZarnImInterface",
       "zarn_im_interface/zarn_im_interface"},
      {"brief facade", [] { MakeBrief(); }, "", "CreateZarnImBriefInterface",
       "zarn_im_interface/zarn_im_brief_interface"},
      {"voice-call facade", [] { MakeVoip(); }, "", "CreateZarnImVoipInterface",
       "zarn_im_interface/zarn_im_voip_interface"},
      {"core object", [] { MakeFull()->Init("relative/data"); }, "is not absolute", nullptr,
       "zarn_im_interface/zarn_im_app_interface"},
      // A wrong version is refused by the factory itself.
      {"full facade, wrong version", [] { CreateZarnImInterface(kApp, 0); }, "Version is not right",
       "CreateZarnImInterface", "zarn_im_interface/zarn_im_interface"},
      {"brief facade, wrong version", [] { CreateZarnImBriefInterface(kApp, 0); },
       "Version is not right", "CreateZarnImBriefInterface",
       "zarn_im_interface/zarn_im_brief_interface"},
      {"voice-call facade, wrong version", [] { CreateZarnImVoipInterface(kApp, 0); },
       "Version is not right", "CreateZarnImVoipInterface",
       "zarn_im_interface/zarn_im_voip_interface"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender capture(0);
    c.run();
    int lines = 0;
    for (const auto& line : capture.linesContaining(c.message)) {
      if (c.function != nullptr && line.function != c.function) continue;
      ++lines;
      EXPECT_NE(line.file.find(std::string(c.source) + "."), std::string::npos)
          << "\"" << line.message << "\" is written as from " << line.file;
    }
    EXPECT_GT(lines, 0);
  }
}

// However a core object comes to be made (asked for by the application, or by a facade), its
// making is traced once as `CreateImAppInterface`'s scope, in the core object's source file; an
// object that is only found again is not traced.
TEST_F(ImFacadeE2eTest, EachNewCoreObjectIsTracedOnceAsCreateImAppInterface) {
  struct Case {
    const char* name;
    std::function<void()> run;
    int made;
  };
  const Case cases[] = {
      {"GetImAppInterface, twice",
       [] {
         GetImAppInterface(kApp);
         GetImAppInterface(kApp);
       },
       1},
      {"the three facades",
       [] {
         FullFacade full = MakeFull();
         BriefFacade brief = MakeBrief();
         VoipFacade voip = MakeVoip();
       },
       1},
      {"a facade of the application's object",
       [] {
         GetImAppInterface(kApp);
         MakeFull();
       },
       1},
      {"CreateImAppInterface beside the application's object",
       [] {
         GetImAppInterface(kApp);
         delete CreateImAppInterface(kApp);
       },
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::CaptureAppender capture(0);
    c.run();
    DestroyImAppInterface(kApp);
    int entered = 0;
    int left = 0;
    for (const auto& line : capture.linesContaining("CreateImAppInterface ")) {
      if (line.function != "CreateImAppInterface") continue;
      EXPECT_EQ(line.level, 0);
      EXPECT_EQ(line.tag, "ImAppInterfaceImpl");
      EXPECT_NE(line.file.find("zarn_im_interface/zarn_im_app_interface."), std::string::npos)
          << line.file;
      if (line.message == "CreateImAppInterface enter ") ++entered;
      if (line.message == "CreateImAppInterface leave") ++left;
    }
    EXPECT_EQ(entered, c.made);
    EXPECT_EQ(left, c.made);
  }
}

// The core object's operations are written over several files; every line they write names its
// one source file all the same, as the system's log texts give it, and the promise library's
// lines under its tag still name the promise library.
TEST_F(ImFacadeE2eTest, EveryLineOfTheCoreObjectNamesItsSourceFile) {
  zarn_test::CaptureAppender capture(0);
  {
    FullFacade facade = MakeFull();
    auto& heard = kept_.Make<zarn_test::ImCallbackRecorder>();
    facade->SendImTextMsg("zim_friend_01", "before the start");  // a line of the core context
    facade->Init(dir_.path());
    facade->SetCallback(&heard);
    facade->Login();
    ASSERT_TRUE(heard.WaitFor("login"));
    facade->SendImIotCmd("zim_friend_01", "light", "on");  // lines of the message sender
    facade->GetImTicket(0);                                // and of the app requests
    facade->Logout();
    ASSERT_TRUE(heard.WaitFor("logout"));
    facade->Uninit();
  }
  std::set<std::string> files;
  int lines = 0;
  int promise_lines = 0;
  for (const auto& line : capture.linesContaining("")) {
    if (line.tag != "ImAppInterfaceImpl") continue;
    ++lines;
    const bool promise_line = line.file.find("qorv/promise") != std::string::npos;
    if (promise_line) ++promise_lines;
    if (!promise_line &&
        line.file.find("zarn_im_interface/zarn_im_app_interface.") == std::string::npos) {
      files.insert(line.file + " (\"" + line.message + "\")");
    }
  }
  EXPECT_GT(lines, promise_lines);
  EXPECT_GT(promise_lines, 0);
  EXPECT_TRUE(files.empty()) << "lines written as from other files: "
                             << ::testing::PrintToString(files);
}

TEST_F(ImFacadeE2eTest, FullFacadesShareOneCoreObjectThatLivesUntilTheLastGoes) {
  FullFacade first = MakeFull();
  FullFacade second = MakeFull();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  auto& heard_first = kept_.Make<zarn_test::ImCallbackRecorder>();
  auto& heard_second = kept_.Make<zarn_test::ImCallbackRecorder>();
  first->Init(dir_.path());
  first->SetCallback(&heard_first);
  second->SetCallback(&heard_second);
  // What one facade starts, the other's callback hears: there is one core object.
  second->Login();
  ASSERT_TRUE(heard_first.WaitFor("login"));
  ASSERT_TRUE(heard_second.WaitFor("login"));
  EXPECT_EQ(first->GetRealUin(), second->GetShowUin());

  // Releasing one leaves the other working on the same, still initialised core object, and
  // takes its callback out.
  first.reset();
  EXPECT_EQ(service().NetworkCount(kApp), 1u);
  second->Logout();
  ASSERT_TRUE(heard_second.WaitFor("logout"));
  Settle();
  EXPECT_EQ(heard_first.Count("logout"), 0u);

  // The last one takes the core object along, stopping it: the id gets a new, uninitialised one.
  second.reset();
  EXPECT_EQ(service().NetworkCount(kApp), 0u);
  EXPECT_EQ(GetImAppInterface(kApp)->AppAccount(), nullptr);
}

TEST_F(ImFacadeE2eTest, SetCallbackAddsAndNullRemovesTheLastOne) {
  FullFacade facade = MakeFull();
  FullFacade other = MakeFull();
  facade->Init(dir_.path());
  auto& a = kept_.Make<zarn_test::ImCallbackRecorder>();
  auto& b = kept_.Make<zarn_test::ImCallbackRecorder>();
  // Nothing set yet: removes nothing, and a null command id array adds nothing.
  facade->SetCallback(nullptr);
  facade->SubscribeNotifyCmdids(nullptr, 3);
  facade->SetCallback(&a);
  facade->SetCallback(&b);
  facade->Logout();
  ASSERT_TRUE(a.WaitFor("logout"));
  ASSERT_TRUE(b.WaitFor("logout"));

  facade->SetCallback(nullptr);
  facade->Logout();
  ASSERT_TRUE(a.WaitFor("logout", 2));
  Settle();
  EXPECT_EQ(b.Count("logout"), 1u);

  // Released, the facade takes a out too; the core object lives on for the other facade.
  facade.reset();
  other->Logout();
  Settle();
  EXPECT_EQ(a.Count("logout"), 2u);
  other->Uninit();
}

TEST_F(ImFacadeE2eTest, TheBriefCallbackHearsTheLoginUntilItIsCleared) {
  FullFacade full = MakeFull();
  full->Init(dir_.path());
  BriefFacade brief = MakeBrief();
  VoipFacade voip = MakeVoip();
  auto& heard_brief = kept_.Make<zarn_test::ImBriefRecorder>();
  auto& heard_voip = kept_.Make<zarn_test::ImVoipRecorder>();
  brief->SetCallback(&heard_brief);
  brief->SetCallback(&heard_brief);
  voip->SetCallback(&heard_voip);
  brief->Login();
  ASSERT_TRUE(heard_brief.WaitFor("login"));
  Settle();
  EXPECT_EQ(heard_brief.Events(), (std::vector<ImEvent>{{"login", -4, ""}}));
  // The login is no report of a voice-call callback.
  EXPECT_TRUE(heard_voip.Events().empty());
  EXPECT_EQ(brief->GetRealUin(), brief->GetShowUin());

  brief->SetCallback(nullptr);
  brief->Login();
  ASSERT_TRUE(service().WaitForRequests(kApp, 2));
  Settle();
  EXPECT_EQ(heard_brief.Count("login"), 1u);
  full->Uninit();
}

// A brief or a voice-call callback that holds its first report until `release` opens, or that
// replaces itself from inside it; the reports after the first pass at once.
template <class Recorder, class Facade>
class FirstReportHolder : public Recorder {
 public:
  zarn_test::OneWayGate entered;
  zarn_test::OneWayGate release;
  // Set: the first report replaces the callback with this one instead of waiting.
  Facade* facade = nullptr;
  Recorder* replacement = nullptr;
  // Set: what the first report does once `release` has opened.
  std::function<void()> then;

 protected:
  void First() {
    if (!first_.exchange(false)) return;
    entered.Open();
    if (facade != nullptr && replacement != nullptr) {
      facade->SetCallback(replacement);
      return;
    }
    release.Wait();
    if (then) then();
  }

 private:
  std::atomic<bool> first_{true};
};

struct BriefHolder : FirstReportHolder<zarn_test::ImBriefRecorder, ZarnImBriefInterface> {
  void OnImLoginComplete(int error) override {
    First();
    ImBriefRecorder::OnImLoginComplete(error);
  }
};

struct FullHolder : FirstReportHolder<zarn_test::ImCallbackRecorder, ZarnImInterface> {
  void OnImLoginComplete(int error) override {
    First();
    ImCallbackRecorder::OnImLoginComplete(error);
  }
};

struct VoipHolder : FirstReportHolder<zarn_test::ImVoipRecorder, ZarnImVoipInterface> {
  void OnCreateImVoipRoom(int error, unsigned long roomid, const std::string& groupid) override {
    First();
    ImVoipRecorder::OnCreateImVoipRoom(error, roomid, groupid);
  }
};

// The facades' `SetCallback` with another callback while a report is running in the one set
// before: from another thread it returns only once that report has ended, after which the one
// set before hears nothing more (the application may free it); from inside the report it
// returns at once. Both facades; a login reports to the brief callback, a room creation to the
// voice-call one. The callbacks outlive the facade, whose release waits for a report still
// running in one of them.
class ImFacadeReplaceE2eTest : public ImFacadeE2eTest {
 protected:
  static constexpr unsigned int kCreateRoomCmdid = 3258;

  void SetUp() override {
    ImFacadeE2eTest::SetUp();
    service().AnswerCmdid(kApp, kCreateRoomCmdid, FakeReply::Error(-6));
    full_ = MakeFull();
    full_->Init(dir_.path());
  }
  void TearDown() override {
    full_->Uninit();
    full_.reset();
    ImFacadeE2eTest::TearDown();
  }

  // Runs `act` on another thread while `held` holds its first report, then lets the report go:
  // `act` (`what`) must not return before.
  template <class Holder>
  static void WaitsForHeld(Holder& held, const std::function<void()>& act, const char* what) {
    zarn_test::OneWayGate returned;
    std::thread other([&] {
      act();
      returned.Open();
    });
    // A bounded look for a return that must not come while the report is held.
    EXPECT_FALSE(returned.Wait(std::chrono::milliseconds(200)))
        << what << " returned while the callback was still reporting";
    held.release.Open();
    other.join();
    EXPECT_TRUE(returned.Wait());
  }

  // Replaces `held`, which holds its first report, from another thread while it holds it.
  template <class Facade, class Holder, class Recorder>
  void ReplaceWhileHeld(Facade* facade, Holder& held, Recorder& later,
                        const std::function<void()>& report, const char* kind) {
    facade->SetCallback(&held);
    report();
    ASSERT_TRUE(held.entered.Wait());
    WaitsForHeld(
        held,
        [&] {
          facade->SetCallback(&later);
          // Freed, as far as the test can tell: the held report must have ended by now.
          held.Release();
        },
        "SetCallback");

    report();
    ASSERT_TRUE(later.WaitFor(kind));
    Settle();
    EXPECT_EQ(held.Count(kind), 1u);
    EXPECT_EQ(later.Count(kind), 1u);
  }

  // `holder` replaces itself with `later` from inside its first report.
  template <class Facade, class Holder, class Recorder>
  void ReplaceFromInside(Facade* facade, Holder& holder, Recorder& later,
                         const std::function<void()>& report, const char* kind) {
    holder.facade = facade;
    holder.replacement = &later;
    facade->SetCallback(&holder);
    report();
    // A replacement that waited for its own report would never let it end.
    ASSERT_TRUE(holder.WaitFor(kind));
    Settle();

    report();
    ASSERT_TRUE(later.WaitFor(kind));
    Settle();
    EXPECT_EQ(holder.Count(kind), 1u);
    EXPECT_EQ(later.Count(kind), 1u);
  }

  FullFacade full_;
};

TEST_F(ImFacadeReplaceE2eTest, ABriefCallbackReplacedWhileItReportsHearsNothingOnceItReturns) {
  BriefHolder held;
  BriefHolder holder;
  zarn_test::ImBriefRecorder later[2];
  BriefFacade brief = MakeBrief();
  const auto login = [&] { brief->Login(); };
  ReplaceWhileHeld(brief.get(), held, later[0], login, "login");
  ReplaceFromInside(brief.get(), holder, later[1], login, "login");
}

TEST_F(ImFacadeReplaceE2eTest, AVoipCallbackReplacedWhileItReportsHearsNothingOnceItReturns) {
  VoipHolder held;
  VoipHolder holder;
  zarn_test::ImVoipRecorder later[2];
  VoipFacade voip = MakeVoip();
  const auto create = [&] { voip->CreateImVoipRoom("binder-1"); };
  ReplaceWhileHeld(voip.get(), held, later[0], create, "create");
  ReplaceFromInside(voip.get(), holder, later[1], create, "create");
}

// A facade's callback that calls the facade while the application releases it on another thread:
// the release waits for the report, so the facade is still whole for the calls the report makes.
class ImFacadeReleaseE2eTest : public ImFacadeReplaceE2eTest {
 protected:
  // Releases `facade` from another thread while `held` holds its first report, which then calls
  // the facade with `call`.
  template <class Holder, class Facade, class Deleter>
  void CallWhileReleased(std::unique_ptr<Facade, Deleter> facade, Holder& held,
                         const std::function<void(Facade*)>& call,
                         const std::function<void(Facade*)>& report, const char* kind) {
    Facade* raw = facade.get();
    held.then = [&call, raw] { call(raw); };
    raw->SetCallback(&held);
    report(raw);
    ASSERT_TRUE(held.entered.Wait());
    // By the time the held report goes on and calls the facade, the release waits for it.
    WaitsForHeld(
        held, [&] { facade.reset(); }, "the release");
    Settle();
    // The calls' own reports may reach the callback before its removal.
    EXPECT_GE(held.Count(kind), 1u);
  }
};

TEST_F(ImFacadeReleaseE2eTest, AFullFacadeCalledFromItsReportWhileItIsReleasedStillWorks) {
  FullHolder held;
  CallWhileReleased<FullHolder, ZarnImInterface>(
      MakeFull(), held,
      [](ZarnImInterface* full) {
        static_cast<void>(full->GetImProfile());
        full->Login();
        full->SetCallback(nullptr);
      },
      [](ZarnImInterface* full) { full->Login(); }, "login");
}

TEST_F(ImFacadeReleaseE2eTest, ABriefFacadeCalledFromItsReportWhileItIsReleasedStillWorks) {
  BriefHolder held;
  CallWhileReleased<BriefHolder, ZarnImBriefInterface>(
      MakeBrief(), held,
      [](ZarnImBriefInterface* brief) {
        brief->Login();
        brief->CancelAppRequest(brief->SendAppRequest(ImAppRequest()));
      },
      [](ZarnImBriefInterface* brief) { brief->Login(); }, "login");
}

TEST_F(ImFacadeReleaseE2eTest, AVoipFacadeCalledFromItsReportWhileItIsReleasedStillWorks) {
  VoipHolder held;
  CallWhileReleased<VoipHolder, ZarnImVoipInterface>(
      MakeVoip(), held,
      [](ZarnImVoipInterface* voip) {
        voip->CreateImVoipRoom("binder-2");
        voip->HangupImVoip("binder-2", 1, "group-2");
      },
      [](ZarnImVoipInterface* voip) { voip->CreateImVoipRoom("binder-1"); }, "create");
}

// Brief and voice-call facades come and go, and their callbacks are freed, while a login
// reports over and over: once a release has returned, nothing reaches the freed callback.
TEST_F(ImFacadeE2eTest, ReleasingFacadesWhileReportsArriveIsSafe) {
  FullFacade full = MakeFull();
  full->Init(dir_.path());
  auto& heard_full = kept_.Make<zarn_test::ImCallbackRecorder>();
  full->SetCallback(&heard_full);
  std::atomic<bool> stop{false};
  std::thread logins([&] {
    while (!stop.load()) {
      const std::size_t before = heard_full.Count("login");
      full->Login();
      if (!heard_full.WaitFor("login", before + 1)) return;
    }
  });
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    auto heard_brief = std::make_unique<zarn_test::ImBriefRecorder>();
    auto heard_voip = std::make_unique<zarn_test::ImVoipRecorder>();
    BriefFacade brief = MakeBrief();
    VoipFacade voip = MakeVoip();
    brief->SetCallback(heard_brief.get());
    voip->SetCallback(heard_voip.get());
    // Not fatal: the logins' thread must be joined.
    EXPECT_TRUE(heard_brief->WaitFor("login"));
    if (round % 2 == 0) brief->SetCallback(nullptr);
    brief.reset();
    voip.reset();
    heard_brief.reset();
    heard_voip.reset();
  }
  stop.store(true);
  logins.join();
  full->Uninit();
}

// A released brief or voice-call facade leaves nothing behind: its adapter is freed once no report
// can reach it, so an application that makes a facade per screen does not grow.
// ZARN_FACADE_ROUNDS sets the number of facade pairs.
TEST_F(ImFacadeE2eTest, FacadesMadeAndReleasedLeaveTheHeapWhereItStarted) {
  const unsigned long rounds = zarn_test::EnvNumber("ZARN_FACADE_ROUNDS", 100000);
  // The application's hold keeps one core object for all rounds.
  ASSERT_NE(GetImAppInterface(kApp), nullptr);
  zarn_test::ImBriefRecorder heard_brief;
  zarn_test::ImVoipRecorder heard_voip;
  const auto round = [&](unsigned long i) {
    BriefFacade brief = MakeBrief();
    VoipFacade voip = MakeVoip();
    // Half of them registered with the core, which holds their adapters until the release.
    if (i % 2 == 0) {
      brief->SetCallback(&heard_brief);
      voip->SetCallback(&heard_voip);
    }
  };
  round(0);
  const long before = zarn_test::LiveAllocations();
  for (unsigned long i = 0; i < rounds; ++i) round(i);
  EXPECT_EQ(zarn_test::LiveAllocations() - before, 0);
}

// A brief facade released from inside a report to its own callback: the report ends whole, its
// adapter living until it returns (the address sanitizer watches), and nothing reaches the
// callback afterwards.
TEST_F(ImFacadeE2eTest, ABriefFacadeReleasedInsideItsOwnReportEndsThatReportWhole) {
  FullFacade full = MakeFull();
  full->Init(dir_.path());
  auto& heard_full = kept_.Make<zarn_test::ImCallbackRecorder>();
  full->SetCallback(&heard_full);
  struct Releasing : zarn_test::ImBriefRecorder {
    BriefFacade facade;
    void OnImLoginComplete(int error) override {
      facade.reset();
      ImBriefRecorder::OnImLoginComplete(error);
    }
  };
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Releasing heard_brief;
    heard_brief.facade = MakeBrief();
    heard_brief.facade->SetCallback(&heard_brief);
    const std::size_t before = heard_full.Count("login");
    full->Login();
    ASSERT_TRUE(heard_full.WaitFor("login", before + 1));
    ASSERT_TRUE(heard_brief.WaitFor("login"));
    EXPECT_EQ(heard_brief.facade, nullptr);
    // A later report reaches the full facade's callback only.
    full->Login();
    ASSERT_TRUE(heard_full.WaitFor("login", before + 2));
    EXPECT_EQ(heard_brief.Count("login"), 1u);
  }
  full->Uninit();
}

// The answer to a raw request of a released brief facade reaches no later facade's callback,
// also not one whose adapter took the address of the released one's: the request holds its
// adapter until its answer is over.
TEST_F(ImFacadeE2eTest, ARawAnswerOfAReleasedBriefFacadeReachesNoLaterOne) {
  constexpr unsigned int kRawCmdid = 4711;
  FullFacade full = MakeFull();
  full->Init(dir_.path());
  service().AnswerCmdid(kApp, kRawCmdid, FakeReply::Response("answer").Held());
  ImAppRequest request;
  request.set_cmdid(kRawCmdid);
  request.set_url("/raw/screen");
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    zarn_test::ImBriefRecorder heard_first;
    zarn_test::ImBriefRecorder heard_later;
    BriefFacade first = MakeBrief();
    first->SetCallback(&heard_first);
    const unsigned int taskid = first->SendAppRequest(request);
    ASSERT_NE(taskid, 0u);
    first.reset();
    BriefFacade later = MakeBrief();
    later->SetCallback(&heard_later);
    ASSERT_TRUE(service().ReleaseHeld(taskid));
    Settle();
    // The later facade's own request, answered after the first one's, is the only answer it
    // hears.
    const unsigned int own = later->SendAppRequest(request);
    ASSERT_NE(own, 0u);
    ASSERT_TRUE(service().ReleaseHeld(own));
    ASSERT_TRUE(heard_later.WaitFor("response"));
    Settle();
    EXPECT_EQ(heard_later.Events(), (std::vector<ImEvent>{{"response", 0, std::to_string(own)}}));
    EXPECT_EQ(heard_first.Count("response"), 0u);
  }
  full->Uninit();
}

// The holders of an application id's core object: the application's own hold (from
// GetImAppInterface to DestroyImAppInterface) and a full, a brief and a voice-call facade.
enum Holder { kRaw, kFull, kBrief, kVoip, kHolderCount };
constexpr char kHolderNames[] = "RFBV";

// One step of an order: a holder taken or let go.
struct Step {
  Holder holder;
  bool take;
};

// Every order in which the four holders can be taken and let go, each once.
void EveryOrder(std::vector<Step>* order, unsigned taken, unsigned released,
                std::vector<std::vector<Step>>* orders) {
  if (released == (1u << kHolderCount) - 1) {
    orders->push_back(*order);
    return;
  }
  for (int h = 0; h < kHolderCount; ++h) {
    const unsigned bit = 1u << h;
    if ((released & bit) != 0) continue;
    const bool take = (taken & bit) == 0;
    order->push_back({static_cast<Holder>(h), take});
    EveryOrder(order, taken | bit, take ? released : released | bit, orders);
    order->pop_back();
  }
}

std::string Describe(const std::vector<Step>& order) {
  std::string text;
  for (const Step& step : order) {
    text += step.take ? '+' : '-';
    text += kHolderNames[step.holder];
    text += ' ';
  }
  return text;
}

// The live holders of one order, used after every step: a holder that reaches a freed core
// object is caught by the address sanitizer.
struct Holders {
  ZarnImAppInterface* raw = nullptr;
  FullFacade full;
  BriefFacade brief;
  VoipFacade voip;
  int live = 0;

  void Take(Holder holder) {
    switch (holder) {
      case kRaw:
        raw = GetImAppInterface(kApp);
        break;
      case kFull:
        full = MakeFull();
        break;
      case kBrief:
        brief = MakeBrief();
        break;
      case kVoip:
        voip = MakeVoip();
        break;
      case kHolderCount:
        break;
    }
    ++live;
  }
  void LetGo(Holder holder) {
    switch (holder) {
      case kRaw:
        DestroyImAppInterface(kApp);
        raw = nullptr;
        break;
      case kFull:
        full.reset();
        break;
      case kBrief:
        brief.reset();
        break;
      case kVoip:
        voip.reset();
        break;
      case kHolderCount:
        break;
    }
    --live;
  }
  void UseEach() {
    if (raw != nullptr) {
      EXPECT_EQ(raw->AppId(), kApp);
    }
    if (full != nullptr) full->GetShowUin();
    if (brief != nullptr) brief->GetRealUin();
    if (voip != nullptr) voip->SetCallback(nullptr);
  }
};

// A core object is deleted when its last holder lets go, and only then: in every order of taking
// and letting go of the application's hold and the three facades, each live holder keeps
// working, and each core object made is deleted once nothing holds it.
TEST_F(ImFacadeE2eTest, TheCoreObjectLivesExactlyAsLongAsItsHolders) {
  std::vector<std::vector<Step>> orders;
  std::vector<Step> order;
  EveryOrder(&order, 0, 0, &orders);
  ASSERT_EQ(orders.size(), 2520u);
  zarn_test::CaptureAppender capture(1);
  // The deletion of a core object runs its `Uninit`, whose scope is logged also when it finds
  // nothing started.
  const auto deleted = [&capture] {
    std::size_t count = 0;
    for (const auto& line : capture.lines()) {
      count += line.tag == "ImAppInterfaceImpl" && line.function == "Uninit" &&
               line.message.rfind("Uninit enter", 0) == 0;
    }
    return count;
  };
  for (const std::vector<Step>& steps : orders) {
    SCOPED_TRACE(Describe(steps));
    capture.clear();
    Holders holders;
    std::size_t deletions = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.take ? "after +" : "after -") + kHolderNames[step.holder]);
      if (step.take) {
        holders.Take(step.holder);
      } else {
        holders.LetGo(step.holder);
      }
      if (holders.live == 0) ++deletions;
      holders.UseEach();
      EXPECT_EQ(deleted(), deletions);
      if (HasFailure()) return;
    }
  }
}

// The case of an application that starts the core object itself and lets go of it while a brief
// facade still uses it: the object stays started for the facade, and stops with its release.
TEST_F(ImFacadeE2eTest, TheApplicationLettingGoLeavesTheCoreObjectStartedForAFacade) {
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir_.path());
  BriefFacade brief = MakeBrief();
  auto& heard = kept_.Make<zarn_test::ImBriefRecorder>();
  brief->SetCallback(&heard);
  DestroyImAppInterface(kApp);
  EXPECT_EQ(service().NetworkCount(kApp), 1u);
  EXPECT_EQ(brief->GetRealUin(), brief->GetShowUin());
  brief->Login();
  ASSERT_TRUE(heard.WaitFor("login"));
  brief.reset();
  EXPECT_EQ(service().NetworkCount(kApp), 0u);
}

// `Uninit` forgets the callbacks also when it finds the object not started: the application may
// free them once it has returned, so a later start must not report to them.
TEST_F(ImFacadeE2eTest, AnUninitBeforeAnyStartForgetsTheCallbacksToo) {
  struct Case {
    const char* name;
    std::function<void(zarn_test::ImCallbackRecorder*)> set;
    std::function<void()> uninit;
    std::function<void()> init_and_logout;
  };
  FullFacade full = MakeFull();
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  const Case cases[] = {
      {"core object", [&](zarn_test::ImCallbackRecorder* c) { im->SetCallback(c); },
       [&] { im->Uninit(); },
       [&] {
         im->Init(dir_.path());
         im->Logout();
       }},
      {"full facade", [&](zarn_test::ImCallbackRecorder* c) { full->SetCallback(c); },
       [&] { full->Uninit(); },
       [&] {
         full->Init(dir_.path());
         full->Logout();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& forgotten = kept_.Make<zarn_test::ImCallbackRecorder>();
    auto& later = kept_.Make<zarn_test::ImCallbackRecorder>();
    c.set(&forgotten);
    c.uninit();
    c.init_and_logout();
    c.set(&later);
    c.init_and_logout();
    ASSERT_TRUE(later.WaitFor("logout"));
    Settle();
    EXPECT_EQ(forgotten.Count("logout"), 0u);
    c.uninit();
  }
}

// A callback registered while a stop runs (after the stop has forgotten the callbacks, as when a
// start refused meanwhile registers its own) goes with the stop: an `Uninit` that waited for
// that stop returns with it, and what was registered before must not hear a later start.
TEST_F(ImFacadeE2eTest, ACallbackRegisteredWhileTheObjectStopsGoesWithTheStop) {
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir_.path());
  auto& during = kept_.Make<zarn_test::ImCallbackRecorder>();
  // The network object's detach comes late in the stop, on the stopping thread.
  std::atomic<bool> registered{false};
  service().SetNetworkHook([&](const zarn_network::FakeCall& call) {
    if (call.op != zarn_network::FakeCall::Op::kSetCallback || call.has_callback ||
        call.appid != kApp || registered.exchange(true)) {
      return;
    }
    im->SetCallback(&during);
  });
  im->Uninit();
  service().SetNetworkHook(nullptr);
  ASSERT_TRUE(registered.load());

  auto& later = kept_.Make<zarn_test::ImCallbackRecorder>();
  im->Init(dir_.path());
  im->SetCallback(&later);
  im->Logout();
  ASSERT_TRUE(later.WaitFor("logout"));
  Settle();
  EXPECT_EQ(during.Count("logout"), 0u);
  im->Uninit();
}

// Two threads take the application's hold while a third lets go of it over and over and a fourth
// makes and uses brief facades of the same id: every call gets a live object, and the id ends
// with one.
TEST_F(ImFacadeE2eTest, GetRacingDestroyAlwaysGivesALiveObject) {
  constexpr int kRounds = 2000;
  std::atomic<int> nulls{0};
  std::atomic<int> ready{0};
  const auto start_together = [&ready] {
    ++ready;
    while (ready.load() < 4) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int getter = 0; getter < 2; ++getter) {
    threads.emplace_back([&] {
      start_together();
      for (int round = 0; round < kRounds; ++round) {
        if (GetImAppInterface(kApp) == nullptr) ++nulls;
      }
    });
  }
  std::atomic<bool> got{false};
  threads.emplace_back([&] {
    start_together();
    while (!got.load()) DestroyImAppInterface(kApp);
  });
  threads.emplace_back([&] {
    start_together();
    for (int round = 0; round < kRounds / 10; ++round) MakeBrief()->GetRealUin();
  });
  threads[0].join();
  threads[1].join();
  got.store(true);
  threads[2].join();
  threads[3].join();
  EXPECT_EQ(nulls.load(), 0);
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  ASSERT_NE(im, nullptr);
  EXPECT_EQ(im->AppId(), kApp);
  EXPECT_EQ(GetImAppInterface(kApp), im);
}

// A callback registered more than once, through two full facades or through a facade and the
// core object itself, stays registered until every registration is gone.
TEST_F(ImFacadeE2eTest, ACallbackRegisteredTwiceStaysUntilBothRegistrationsGo) {
  // Each step acts on the callback through a registrant: "1" and "2" are two full facades, "R" is
  // the core object as the application holds it. "+" registers the callback, "-" removes it
  // (a facade's `SetCallback(nullptr)`, the core object's `RemoveCallback`), "x" lets go of the
  // registrant (a facade's release, `DestroyImAppInterface`).
  struct Case {
    std::vector<std::string> steps;
    bool still_heard;
  };
  const Case cases[] = {
      {{"1+", "2+", "1x"}, true},  {{"1+", "2+", "1-"}, true}, {{"1+", "2+", "1-", "2-"}, false},
      {{"1+", "1+", "1-"}, false}, {{"R+", "1+", "1x"}, true}, {{"R+", "1+", "R-"}, true},
      {{"R+", "1+", "Rx"}, true},  {{"R+", "Rx"}, false},      {{"1+", "R+", "1-", "R-"}, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& step : c.steps) trace += step + " ";
    SCOPED_TRACE(trace);
    // Reported in ascending order of address: once the witness has heard a report, the callback
    // under test has heard it too, if it still is registered.
    auto& heard = kept_.Make<std::array<zarn_test::ImCallbackRecorder, 2>>();
    ZarnImCallback* const callback = &heard[0];
    zarn_test::ImCallbackRecorder& witness = heard[1];
    FullFacade keeper = MakeFull();
    keeper->Init(dir_.path());
    keeper->SetCallback(&witness);
    {
      FullFacade facades[] = {MakeFull(), MakeFull()};
      bool raw_held = false;
      for (const std::string& step : c.steps) {
        if (step[0] == 'R') {
          ZarnImAppInterface* raw = GetImAppInterface(kApp);
          raw_held = step[1] != 'x';
          if (step[1] == '+') raw->SetCallback(callback);
          if (step[1] == '-') raw->RemoveCallback(reinterpret_cast<unsigned long>(callback));
          if (step[1] == 'x') DestroyImAppInterface(kApp);
          continue;
        }
        FullFacade& facade = facades[step[0] - '1'];
        if (step[1] == '+') facade->SetCallback(callback);
        if (step[1] == '-') facade->SetCallback(nullptr);
        if (step[1] == 'x') facade.reset();
      }
      keeper->Logout();
      ASSERT_TRUE(witness.WaitFor("logout"));
      EXPECT_EQ(heard[0].Count("logout"), c.still_heard ? 1u : 0u);
      if (raw_held) DestroyImAppInterface(kApp);
    }
    keeper->Uninit();
  }
}

}  // namespace
