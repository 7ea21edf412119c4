// The IM core object's reports against what an application does meanwhile, through libzarn.so's
// exports and the fake service: a stop from inside a report made on the caller's thread, a cancel
// while the report of what it cancels runs, a sync asked for while the object stops, and what
// the stop tells the network library.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::ImEvent;

constexpr char kApp[] = "app-a";
constexpr char kOtherApp[] = "app-b";
constexpr unsigned long kUin = 52011;
constexpr unsigned int kTicketCmdid = 3489;
constexpr int kLoginRefused = -21;

// A gate that a report waits at until the test opens it; the wait is bounded, and says whether
// the gate was opened in time.
class Latch {
 public:
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, zarn_network::kFakeWait, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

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
  std::string Nickname(ZarnImAppInterface* im) {
    zarnim::UserProfileInfo profile;
    EXPECT_TRUE(profile.ParseFromString(im->GetImProfile()));
    return profile.nickname();
  }

  zarn_test::TempDir dir_;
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
      HookedCallback heard;
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      im->Init(dir_.path());
      im->SetCallback(&heard);
      if (download) {
        im->InitImContact();
        ASSERT_TRUE(heard.WaitFor("init"));
        ASSERT_TRUE(service().WaitUntil([&] { return Sent(kApp, zarn_test::kImSyncCmdid) == 1; }));
        Settle();
      }
      heard.HookNext(download ? "init" : "verify", [&] {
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

// A sync asked for on another thread while the object stops is either swept with the object's
// queued work or never posted: none of it runs once the object is gone. Another id's report
// holds the shared dispatch looper meanwhile, so that anything left queued would run only after
// the delete (caught by AddressSanitizer).
TEST_F(ImReportE2eTest, ASyncAskedForWhileTheObjectStopsNeverOutlivesIt) {
  constexpr int kRounds = 40;
  constexpr int kAskers = 2;
  ZarnImAppInterface* other = GetImAppInterface(kOtherApp);
  other->Init(dir_.path());
  HookedCallback holder;
  other->SetCallback(&holder);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    Latch release;
    Latch released;
    holder.HookNext("timeout", [&] {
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

}  // namespace
