// Two reports running at once on two of the library's threads, whose callbacks each stop or
// cancel what the other reports, through libzarn.so's exports and the fake service: neither
// waits for the other for ever, and what each one stops stays stopped. A watchdog ends the test
// with a message if they do.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/scope_end.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_api.pb.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;

constexpr std::chrono::seconds kHangLimit{60};
constexpr char kApp[] = "app-cross";
constexpr unsigned int kQrcodeCmdid = 3083;
constexpr char kEchoCgi[] = "/device/echo";

// The two sides of a pair of reports: each opens its gate once inside its callback and, when
// the pair can run at once, waits at the other's before it acts, so that both act while both
// run.
struct Pair {
  zarn_test::OneWayGate first_inside;
  zarn_test::OneWayGate second_inside;
  zarn_test::OneWayGate first_done;
  zarn_test::OneWayGate second_done;
};

// Records the IM reports under test and runs a hook, once, inside the first report of a kind.
class ImCrossCallback : public ZarnImAppCallback, public zarn_test::ImEventLog {
 public:
  void OnContactUpdate(int, const std::string&, const std::string&) override { Heard("page"); }
  void OnLogoutComplete(int error) override { Heard("logout", error); }
  void OnGetPublicAccountQrCode(int error, const std::string&, unsigned int) override {
    Heard("qrcode", error);
  }
  void OnInitContactsComplete(int error) override { Heard("init", error); }

  void Hook(const std::string& kind, std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    hooks_[kind] = std::move(hook);
  }

 private:
  void Heard(const std::string& kind, int code = 0) {
    Add(kind, code);
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = hooks_.find(kind);
      if (it == hooks_.end()) return;
      hook = std::move(it->second);
      hooks_.erase(it);
    }
    hook();
  }

  std::mutex mutex_;
  std::map<std::string, std::function<void()>> hooks_;
};

class CrossStopE2eTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  void TearDown() override { DestroyImAppInterface(kApp); }
  FakeService& service() { return FakeService::Instance(); }

  zarn_test::TempDir dir_;
};

// A page of the contact download reports on the request looper while a logout reports on the
// default executor or a QR code on the dispatch looper (a ticket reports on the request looper
// too, so never at the same time as a page). The page's callback starts the other operation and
// cancels it (or stops the object) while that one reports; the other's callback stops the object,
// which ends the download. The logout pair is the one whose callbacks meet under both chains'
// promise locks: the page's callback makes the logout's chain under the page's lock, and the
// logout's callback cancels the page's chain under the logout's.
TEST_F(CrossStopE2eTest, ADownloadPageAndAnotherReportThatStopEachOther) {
  enum class Other { kLogout, kQrcode };
  struct Case {
    const char* name;
    Other other;
    const char* kind;
    ImCancelType type;
    bool page_stops;  // the page's callback calls Uninit too, else it cancels the other
  };
  const Case kCases[] = {
      {"logout, page cancels", Other::kLogout, "logout", IM_CANCEL_TYPE_LOGOUT, false},
      {"logout, page stops", Other::kLogout, "logout", IM_CANCEL_TYPE_LOGOUT, true},
      {"qrcode, page cancels", Other::kQrcode, "qrcode", IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE,
       false},
      {"qrcode, page stops", Other::kQrcode, "qrcode", IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE,
       true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Until the object is destroyed: a stop that waits for a report that waits for it hangs
    // there too.
    zarn_test::HangWatchdog watchdog(c.name, kHangLimit);
    service().Reset();
    service().AnswerCmdid(
        kApp, zarn_test::kImInitCmdid,
        FakeReply::Response(zarn_test::ImInitPage(
            zarn_test::ImContactCmds({{"cross-a", "Ann"}, {"cross-b", "Bo"}}), "key-1", "key-1")));
    service().AnswerCmdid(kApp, zarn_test::kImSyncCmdid,
                          FakeReply::Response(zarn_test::ImSyncPage({}, "key-2")));
    zarn::ImGetPublicAccountQrCodeResponse qrcode;
    qrcode.mutable_baseresponse()->set_ret(0);
    qrcode.set_qrcode("cross-image");
    qrcode.set_expirestime(600);
    service().AnswerCmdid(kApp, kQrcodeCmdid, FakeReply::Response(qrcode.SerializeAsString()));

    zarn_test::TempDir dir;
    ImCrossCallback heard;
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir.path());
    im->SetCallback(&heard);

    Pair pair;
    heard.Hook("page", [&] {
      switch (c.other) {
        case Other::kLogout:
          im->Logout();
          break;
        case Other::kQrcode:
          im->GetImPublicAccountQrcode(1);
          break;
      }
      pair.first_inside.Open();
      EXPECT_TRUE(pair.second_inside.Wait());
      if (c.page_stops) {
        im->Uninit();
      } else {
        im->Cancel(c.type);
      }
      pair.first_done.Open();
    });
    heard.Hook(c.kind, [&] {
      pair.second_inside.Open();
      EXPECT_TRUE(pair.first_inside.Wait());
      im->Uninit();
      pair.second_done.Open();
    });
    im->InitImContact();
    EXPECT_TRUE(pair.first_done.Wait());
    EXPECT_TRUE(pair.second_done.Wait());
    ASSERT_TRUE(service().WaitIdle());
    // Each report was heard once, and the stop ended the download: its end is not reported.
    EXPECT_EQ(heard.Count(c.kind), 1u);
    EXPECT_EQ(heard.Count("init"), 0u);
    EXPECT_EQ(service().NetworkCount(kApp), 0u);
    const std::size_t heard_before = heard.Events().size();
    im->InitImContact();
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(heard.Events().size(), heard_before);
    DestroyImAppInterface(kApp);
  }
}

// The device's login reports on the device looper while an application request reports on the
// default executor. The login's callback cancels the request, which waits for the request's
// report as the header promises; the request's callback cancels the login from inside its
// report, which then returns at once instead of waiting for the login's report, which waits
// for it.
class DevCrossCallback : public zarn_test::DevCallbackRecorder {
 public:
  std::function<void()> on_login;
  std::function<void()> on_response;

 protected:
  void Before(zarn_test::DevEvent::Kind kind) override {
    std::function<void()>* hook = kind == zarn_test::DevEvent::Kind::kLogin      ? &on_login
                                  : kind == zarn_test::DevEvent::Kind::kResponse ? &on_response
                                                                                 : nullptr;
    if (hook == nullptr || !*hook) return;
    std::function<void()> run = std::move(*hook);
    *hook = nullptr;
    run();
  }
};

TEST_F(CrossStopE2eTest, ALoginReportAndARequestReportThatCancelEachOther) {
  zarn_test::HangWatchdog watchdog("a login and a request report", kHangLimit);
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  service().AnswerCmdid(
      "", zarn_test::kBindIotCmdid,
      FakeReply::Response(zarn_test::LoginReply(zarn_test::kBindIotCmdid, 0, &parts)));
  service().AnswerCgi("", kEchoCgi, FakeReply::Response("echo").Held());

  zarn_test::TempDir dir;
  DevCrossCallback heard;
  // Stops the device before the callback goes, also when a failed wait ends the test.
  const zarn_test::ScopeEnd stop([] { DestroyZarnDevInterface(GetZarnDevInterface()); });
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&heard);
  dev->Init(zarn_test::MakeDevInitParameter(dir.path()));
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url(kEchoCgi);
  request.set_body("ping");
  const unsigned int taskid = dev->SendDevRequest(request);
  ASSERT_NE(taskid, 0u);
  ASSERT_TRUE(service().WaitForRequests("", 1));

  Pair pair;
  std::atomic<bool> response_returned{false};
  std::atomic<bool> cancel_waited{false};
  heard.on_login = [&] {
    pair.first_inside.Open();
    service().ReleaseAllHeld();
    EXPECT_TRUE(pair.second_inside.Wait());
    dev->CancelDevRequest(taskid);
    cancel_waited = response_returned.load();
    pair.first_done.Open();
  };
  heard.on_response = [&] {
    pair.second_inside.Open();
    EXPECT_TRUE(pair.first_inside.Wait());
    dev->Cancel(ZarnDevCancelType_Login);
    response_returned = true;
    pair.second_done.Open();
  };
  dev->StartDevLogin();
  EXPECT_TRUE(pair.first_done.Wait());
  EXPECT_TRUE(pair.second_done.Wait());
  ASSERT_TRUE(service().WaitIdle());
  EXPECT_TRUE(cancel_waited.load()) << "CancelDevRequest returned before the report it cancels";
  // Each is recorded once its hook has returned.
  EXPECT_TRUE(heard.WaitFor(zarn_test::DevEvent::Kind::kLogin));
  EXPECT_TRUE(heard.WaitFor(zarn_test::DevEvent::Kind::kResponse));
  EXPECT_EQ(heard.Events(zarn_test::DevEvent::Kind::kLogin).size(), 1u);
  EXPECT_EQ(heard.Events(zarn_test::DevEvent::Kind::kResponse).size(), 1u);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
}

}  // namespace
