#include "zarnim/zarn_im_interface/zarn_im_app_callbackimp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/im_callback_recorder.h"

namespace {

using zarn_test::ImEvent;

// Makes every report of the core's callback interface once.
void ReportEverything(ZarnImAppCallback* callback) {
  callback->OnReceiveAppResponse(11, -2, nullptr);
  callback->OnReceiveAppMessage(4800, ImAppMessage());
  callback->OnReceiveCertainMessage(1, ParsedImAppMessage());
  callback->OnAppSessionTimeout();
  callback->OnImLoginComplete(-3);
  callback->OnLogoutComplete(0);
  callback->OnGetThingTicket(0, "ticket", 60);
  callback->OnGetPublicAccountQrCode(0, "/qr", 60);
  callback->OnThingTicketAndQrCodeTimeout();
  callback->OnCreateImVoipRoom(0, 77, "group");
  callback->OnReceiveZarnVoipNotify(77, "group", "from", true);
  callback->OnReceiveZarnThirdNotify(4801, "body");
  callback->OnHandupVoipComplete(-4, "binder");
  callback->OnSendMsgResult(0, "msgid");
  callback->OnAvatarUpdate(0, "http://pic");
  callback->OnNicknameUpdate(0, "Nick");
  callback->OnUpdateContactAlias(0, "id", "alias");
  callback->OnContactVerifyRequestUpdate("id", "request");
  callback->OnHandleContactVerifyRequestComplete("id", 0);
  callback->OnInitContactsComplete(0);
  callback->OnContactUpdate(1, "id", "contact");
  callback->OnContactsCleared();
  callback->OnInviteVoipComplete(-5, "group", "callee");
  callback->OnVoipHanguped("from", "openid", "group", 2);
}

const std::vector<ImEvent> kBriefReports = {
    {"response", -2, "11"}, {"message", 4800, ""}, {"timeout", 0, ""}, {"login", -3, ""}};
const std::vector<ImEvent> kVoipReports = {{"create", 0, "77/group"},
                                           {"notify", 1, "77/group/from"},
                                           {"hangup", -4, "binder"},
                                           {"invite", -5, "group/callee"},
                                           {"hanguped", 2, "from/openid/group"}};

TEST(ZarnImAppCallbackImpInnerTest, EachCallbackHearsOnlyItsOwnReports) {
  struct Case {
    const char* name;
    bool brief;
    bool voip;
  };
  const Case cases[] = {
      {"brief adapter", true, false}, {"voice-call adapter", false, true}, {"both", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZarnImAppCallbackImpInner adapter;
    zarn_test::ImBriefRecorder brief;
    zarn_test::ImVoipRecorder voip;
    if (c.brief) adapter.SetRealCallback(&brief);
    if (c.voip) adapter.SetVoipCallback(&voip);
    ReportEverything(&adapter);
    EXPECT_EQ(brief.Events(), c.brief ? kBriefReports : std::vector<ImEvent>{});
    EXPECT_EQ(voip.Events(), c.voip ? kVoipReports : std::vector<ImEvent>{});

    // Null stops the forwards; a new callback gets the later ones.
    adapter.SetRealCallback(nullptr);
    adapter.SetVoipCallback(nullptr);
    ReportEverything(&adapter);
    EXPECT_EQ(brief.Events().size(), c.brief ? kBriefReports.size() : 0u);
    EXPECT_EQ(voip.Events().size(), c.voip ? kVoipReports.size() : 0u);
  }
}

// Reports run on one thread while the other sets and clears the callback, which the application
// may free once the clear returns: the recorders count as freed from then on, and are deleted
// only when no report can reach them any more, so that a late report fails the test in every
// build instead of touching freed memory.
TEST(ZarnImAppCallbackImpInnerTest, ClearingTheCallbackWhileReportsRunIsSafe) {
  ZarnImAppCallbackImpInner adapter;
  std::vector<std::unique_ptr<zarn_test::ImBriefRecorder>> briefs;
  std::vector<std::unique_ptr<zarn_test::ImVoipRecorder>> voips;
  std::atomic<bool> stop{false};
  std::thread reporter([&] {
    while (!stop.load()) ReportEverything(&adapter);
  });
  for (int round = 0; round < 200; ++round) {
    auto* brief = briefs.emplace_back(std::make_unique<zarn_test::ImBriefRecorder>()).get();
    auto* voip = voips.emplace_back(std::make_unique<zarn_test::ImVoipRecorder>()).get();
    adapter.SetRealCallback(brief);
    adapter.SetVoipCallback(voip);
    // Cleared while reports are reaching both.
    if (!brief->WaitFor("login") || !voip->WaitFor("create")) {
      ADD_FAILURE() << "no report reached the callbacks in round " << round;
      break;
    }
    adapter.SetRealCallback(nullptr);
    adapter.SetVoipCallback(nullptr);
    brief->Release();
    voip->Release();
  }
  stop.store(true);
  reporter.join();
}

}  // namespace
