// The full, brief and voice-call facades as an application meets them: libzarn.so's exports and
// public headers, with the network stand-in's fake service as the server.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/im_callback_recorder.h"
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
constexpr unsigned int kAuthCmdid = 3160;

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
    service().AnswerCmdid(kApp, kAuthCmdid, FakeReply::Error(-4));
  }
  void TearDown() override { DestroyImAppInterface(kApp); }
  FakeService& service() { return FakeService::Instance(); }
  void Settle() { ASSERT_TRUE(service().WaitIdle()); }

  zarn_test::TempDir dir_;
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

TEST_F(ImFacadeE2eTest, FullFacadesShareOneCoreObjectThatLivesUntilTheLastGoes) {
  FullFacade first = MakeFull();
  FullFacade second = MakeFull();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  zarn_test::ImCallbackRecorder heard_first;
  zarn_test::ImCallbackRecorder heard_second;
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
  EXPECT_NE(GetImAppInterface(kApp)->AppAccount(), nullptr);
  second->Logout();
  ASSERT_TRUE(heard_second.WaitFor("logout"));
  Settle();
  EXPECT_EQ(heard_first.Count("logout"), 0u);

  // The last one takes the core object along: the id gets a new, uninitialised one.
  second->Uninit();
  second.reset();
  EXPECT_EQ(GetImAppInterface(kApp)->AppAccount(), nullptr);
}

TEST_F(ImFacadeE2eTest, SetCallbackAddsAndNullRemovesTheLastOne) {
  FullFacade facade = MakeFull();
  FullFacade other = MakeFull();
  facade->Init(dir_.path());
  zarn_test::ImCallbackRecorder a;
  zarn_test::ImCallbackRecorder b;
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
  zarn_test::ImBriefRecorder heard_brief;
  zarn_test::ImVoipRecorder heard_voip;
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

// Brief and voice-call facades come and go, and their callbacks are freed, while a login
// reports over and over: once a release has returned, nothing reaches the freed callback.
TEST_F(ImFacadeE2eTest, ReleasingFacadesWhileReportsArriveIsSafe) {
  FullFacade full = MakeFull();
  full->Init(dir_.path());
  zarn_test::ImCallbackRecorder heard_full;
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
    ASSERT_TRUE(heard_brief->WaitFor("login"));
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

// A callback registered more than once, through two full facades or through a facade and the
// core object itself, stays registered until every registration is gone.
TEST_F(ImFacadeE2eTest, ACallbackRegisteredTwiceStaysUntilBothRegistrationsGo) {
  // Each step acts on the callback through a registrant: "1" and "2" are two full facades, "R" is
  // the core object as the application holds it. "+" registers the callback, "-" removes it
  // (a facade's `SetCallback(nullptr)`, the core object's `RemoveCallback`), "x" releases a facade.
  struct Case {
    std::vector<std::string> steps;
    bool still_heard;
  };
  const Case cases[] = {
      {{"1+", "2+", "1x"}, true},        {{"1+", "2+", "1-"}, true},
      {{"1+", "2+", "1-", "2-"}, false}, {{"1+", "1+", "1-"}, false},
      {{"R+", "1+", "1x"}, true},        {{"R+", "1+", "R-"}, true},
      {{"1+", "R+", "1-", "R-"}, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& step : c.steps) trace += step + " ";
    SCOPED_TRACE(trace);
    // Reported in ascending order of address: once the witness has heard a report, the callback
    // under test has heard it too, if it still is registered.
    zarn_test::ImCallbackRecorder heard[2];
    ZarnImCallback* const callback = &heard[0];
    zarn_test::ImCallbackRecorder& witness = heard[1];
    FullFacade keeper = MakeFull();
    keeper->Init(dir_.path());
    keeper->SetCallback(&witness);
    {
      FullFacade facades[] = {MakeFull(), MakeFull()};
      for (const std::string& step : c.steps) {
        if (step[0] == 'R') {
          ZarnImAppInterface* raw = GetImAppInterface(kApp);
          if (step[1] == '+') raw->SetCallback(callback);
          if (step[1] == '-') raw->RemoveCallback(reinterpret_cast<unsigned long>(callback));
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
    }
    keeper->Uninit();
  }
}

}  // namespace
