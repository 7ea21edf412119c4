// A half that did not start still answers, through the exports and the fake service: before any
// `Init`, after one refused because the work directory is another process's or for another
// cause, and after `Uninit`, every call whose result comes through a callback reports once,
// with the half's not-started code, on a thread of the library's after the call has returned,
// and sends nothing; the calls that report nothing when started report nothing then either. The
// report may stop, destroy or call the object again from inside, what it throws goes no further,
// a callback that calls again on it runs in flat stack, and a lock the application holds around
// the call never meets its own callback.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/event_log.h"
#include "tests/support/hang_watchdog.h"
#include "tests/support/im_any_report.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/kept_objects.h"
#include "tests/support/one_way_gate.h"
#include "tests/support/other_process_hold.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeCall;
using zarn_network::FakeService;
using zarn_test::DevEvent;

constexpr char kApp[] = "app-not-started";
constexpr char kSn[] = "sn-not-started";
constexpr char kNotInit[] = "Not init, please init first!!!";

FakeService& service() { return FakeService::Instance(); }

// How a half comes to be not started when its operations are called.
enum class Refusal { kNeverStarted, kWorkDirOwned, kRefusedOtherwise, kAfterUninit };

const char* Name(Refusal refusal) {
  switch (refusal) {
    case Refusal::kNeverStarted:
      return "before any Init";
    case Refusal::kWorkDirOwned:
      return "after an Init refused for another process's work directory";
    case Refusal::kRefusedOtherwise:
      return "after an Init refused otherwise";
    case Refusal::kAfterUninit:
      return "after Uninit";
  }
  return "";
}

constexpr Refusal kRefusals[] = {Refusal::kNeverStarted, Refusal::kWorkDirOwned,
                                 Refusal::kRefusedOtherwise, Refusal::kAfterUninit};

// How a test starts and stops one half's object.
struct Starts {
  std::function<void()> start;          // on the test's directory
  std::function<void()> start_refused;  // with start values that the half refuses
  std::function<void()> stop;
  std::string work_dir;  // the directory the start takes for its own
  int busy_code;         // the code of a start whose directory is another process's
};

// Leaves the object of `starts` not started as `refusal` says. Returns the other process's hold
// of the work directory, if any, which must outlive the calls.
std::unique_ptr<zarn_test::OtherProcessHold> NotStartedBy(Refusal refusal, const Starts& starts) {
  std::unique_ptr<zarn_test::OtherProcessHold> hold;
  zarn_test::CaptureAppender capture(4);
  switch (refusal) {
    case Refusal::kNeverStarted:
      break;
    case Refusal::kWorkDirOwned:
      std::filesystem::create_directories(starts.work_dir);
      hold = std::make_unique<zarn_test::OtherProcessHold>(starts.work_dir);
      starts.start();
      EXPECT_TRUE(capture.contains(std::to_string(starts.busy_code)));
      break;
    case Refusal::kRefusedOtherwise:
      starts.start_refused();
      break;
    case Refusal::kAfterUninit:
      starts.start();
      starts.stop();
      break;
  }
  // Whatever happened, the start left nothing running that would send or report.
  EXPECT_TRUE(service().WaitIdle());
  service().Reset();
  return hold;
}

// How often a retrying callback calls again: past the depth at which nested reports overflowed
// the stack of either half.
constexpr std::size_t kRetries = 20000;
// The longest a test waits for the reports of all the retries.
constexpr std::chrono::seconds kRetriesWait{120};

// The stack a thread's reports found, from the address of a local of each: a callback that calls
// again from inside a report nests one level a call when the report comes inside the call.
class StackSpan {
 public:
  // The most a run of reports of one thread may take of its stack.
  static constexpr std::uintptr_t kLimit = 64 * 1024;

  // Notes where the calling report runs; false once its thread's reports spread past `kLimit`.
  bool Note() {
    if (Exceeded()) return false;
    const char here = 0;
    const auto at = reinterpret_cast<std::uintptr_t>(&here);
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, first] = spans_.try_emplace(std::this_thread::get_id(), at, at);
    it->second.first = std::min(it->second.first, at);
    it->second.second = std::max(it->second.second, at);
    widest_ = std::max(widest_, it->second.second - it->second.first);
    exceeded_ = widest_ > kLimit;
    return !exceeded_;
  }
  // Whether the reports went past `kLimit`: a retrying callback then gives up.
  bool Exceeded() const { return exceeded_; }
  // Waits until `done` holds or the reports went past `kLimit`, within `kRetriesWait`.
  template <typename Done>
  bool WaitUntil(const Done& done) const {
    const auto bound = std::chrono::steady_clock::now() + kRetriesWait;
    while (!done(std::chrono::milliseconds(100))) {
      if (Exceeded() || std::chrono::steady_clock::now() > bound) return false;
    }
    return true;
  }
  std::uintptr_t Widest() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return widest_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::thread::id, std::pair<std::uintptr_t, std::uintptr_t>> spans_;
  std::uintptr_t widest_ = 0;
  std::atomic<bool> exceeded_{false};
};

// How long a test waits for a lock held around a call before it ends the process.
constexpr std::chrono::seconds kDeadlockLimit{60};

// --- The device half ---------------------------------------------------------------------------

class DevNotStartedTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  // The object stops before the callbacks the cases registered go (`kept_` is a member): a case
  // that fails a wait returns with reports on their way.
  void TearDown() override { DestroyZarnDevInterface(GetZarnDevInterface()); }

  // A fresh device interface, not started as `refusal` says, with `callback` set.
  std::unique_ptr<zarn_test::OtherProcessHold> MakeNotStarted(Refusal refusal,
                                                              ZarnDevCallback* callback) {
    DestroyZarnDevInterface(GetZarnDevInterface());
    dev_ = GetZarnDevInterface();
    dev_->SetCallback(callback);
    const ZarnDevInitParameter param = Param();
    return NotStartedBy(refusal, {[&] { dev_->Init(param); },
                                  [&] {
                                    StartConfig config;
                                    config.set_filedir("relative/files");
                                    ZarnDevInitParameter broken = param;
                                    broken.set_start_conf(config.SerializeAsString());
                                    dev_->Init(broken);
                                  },
                                  [&] { dev_->Uninit(); }, dir_.path() + "/zarn_cache/" + kSn,
                                  kZarnDevErrWorkDirBusy});
  }
  ZarnDevInitParameter Param() const { return zarn_test::MakeDevInitParameter(dir_.path(), kSn); }

  zarn_test::TempDir dir_;
  ZarnDevInterface* dev_ = nullptr;
  zarn_test::KeptObjects kept_;
};

// Each operation once: those with a report hear -310 once, on a thread of the library's; the
// others nothing; and nothing reaches the service. A login last: the reports come in the order of
// their calls on one looper, so once its report has come every report of the calls before it has.
TEST_F(DevNotStartedTest, EveryOperationWithAReportReportsNotStartedOnceAndSendsNothing) {
  struct Op {
    const char* name;
    std::function<void(ZarnDevInterface*)> call;
    std::optional<DevEvent::Kind> report;
  };
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url("/device/echo");
  request.set_body("ping");
  const Op kOps[] = {
      {"StartDevLogin", [](ZarnDevInterface* dev) { dev->StartDevLogin(); },
       DevEvent::Kind::kLogin},
      {"Logout", [](ZarnDevInterface* dev) { dev->Logout(); }, DevEvent::Kind::kLogout},
      // Task id 0 already says that no result comes, as for a request the library refuses.
      {"SendDevRequest",
       [&](ZarnDevInterface* dev) { EXPECT_EQ(dev->SendDevRequest(request), 0u); }, std::nullopt},
      {"CancelDevRequest", [](ZarnDevInterface* dev) { dev->CancelDevRequest(7); }, std::nullopt},
      {"Cancel", [](ZarnDevInterface* dev) { dev->Cancel(ZarnDevCancelType_All); }, std::nullopt},
      {"SetProxyInfo", [](ZarnDevInterface* dev) { dev->SetProxyInfo("proxy"); }, std::nullopt},
      {"getters",
       [](ZarnDevInterface* dev) {
         EXPECT_EQ(dev->GetZarnId(), "");
         EXPECT_EQ(dev->GetToken(), "");
         EXPECT_EQ(dev->GetRealUin(), 0u);
       },
       std::nullopt},
      {"StartDevLogin last", [](ZarnDevInterface* dev) { dev->StartDevLogin(); },
       DevEvent::Kind::kLogin},
  };
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(Name(refusal));
    auto& recorder = kept_.Make<zarn_test::DevCallbackRecorder>();
    const auto hold = MakeNotStarted(refusal, &recorder);
    const std::uint16_t state = dev_->GetAccountState();
    std::vector<DevEvent::Kind> owed;
    for (const Op& op : kOps) {
      SCOPED_TRACE(op.name);
      zarn_test::CaptureAppender capture(4);
      op.call(dev_);
      if (!op.report) continue;
      owed.push_back(*op.report);
      EXPECT_TRUE(capture.contains("not initialised"));
    }
    ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin, 2));
    ASSERT_TRUE(service().WaitIdle());
    const std::vector<DevEvent> events = recorder.Events();
    ASSERT_EQ(events.size(), owed.size());
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].kind, owed[i]);
      EXPECT_EQ(events[i].code, kZarnDevErrNotStarted);
      EXPECT_NE(events[i].thread, std::this_thread::get_id());
    }
    EXPECT_TRUE(service().Requests().empty());
    EXPECT_TRUE(service().Calls(FakeCall::Op::kAppSetProxyInfo).empty());
    // A refused login is no login: the state is where the start left it.
    EXPECT_EQ(dev_->GetAccountState(), state);
  }
}

// A callback that reacts to the report from inside it, on the library's thread: no lock of the
// half is held then, so a call again, a stop or the object's destruction all go through.
TEST_F(DevNotStartedTest, TheReportMayCallAgainStopOrDestroyTheObject) {
  class Reacting : public zarn_test::DevCallbackRecorder {
   public:
    std::function<void()> react;

   protected:
    void Before(DevEvent::Kind) override {
      if (auto once = std::exchange(react, nullptr)) once();
    }
  };
  struct Case {
    const char* name;
    std::function<void(ZarnDevInterface*)> react;
    std::size_t reports;
  };
  const Case kCases[] = {
      {"calls again", [](ZarnDevInterface* dev) { dev->StartDevLogin(); }, 2},
      {"logs out", [](ZarnDevInterface* dev) { dev->Logout(); }, 2},
      {"stops", [](ZarnDevInterface* dev) { dev->Uninit(); }, 1},
      {"destroys", [](ZarnDevInterface* dev) { DestroyZarnDevInterface(dev); }, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto& recorder = kept_.Make<Reacting>();
    MakeNotStarted(Refusal::kNeverStarted, &recorder);
    ZarnDevInterface* dev = dev_;
    recorder.react = [react = c.react, dev] { react(dev); };
    dev_->StartDevLogin();
    ASSERT_TRUE(recorder.WaitForSize(c.reports));
    for (const DevEvent& event : recorder.Events()) {
      EXPECT_EQ(event.code, kZarnDevErrNotStarted);
      EXPECT_NE(event.thread, std::this_thread::get_id());
    }
  }
  // The object the last case destroyed is gone: a new one starts as any.
  auto& recorder = kept_.Make<zarn_test::DevCallbackRecorder>();
  dev_ = GetZarnDevInterface();
  dev_->SetCallback(&recorder);
  dev_->Init(Param());
  EXPECT_EQ(dev_->GetAccountState(), 3);
  EXPECT_TRUE(recorder.Events().empty());
}

// No report of a call made before `Uninit` arrives once it has returned, also where the call
// found the half not started and its report still waits on the looper: here the first report
// stops the half while the second waits behind it. The first report waits until both calls are
// made, so that the second is surely a call of before the stop.
TEST_F(DevNotStartedTest, UninitDropsTheReportsOfEarlierCallsStillQueued) {
  class Stopping : public zarn_test::DevCallbackRecorder {
   public:
    ZarnDevInterface* dev = nullptr;
    zarn_test::OneWayGate both_called;

   protected:
    void Before(DevEvent::Kind) override {
      ZarnDevInterface* once = std::exchange(dev, nullptr);
      if (once == nullptr) return;
      EXPECT_TRUE(both_called.Wait());
      once->Uninit();
    }
  };
  auto& recorder = kept_.Make<Stopping>();
  MakeNotStarted(Refusal::kAfterUninit, &recorder);
  recorder.dev = dev_;
  dev_->Logout();
  dev_->StartDevLogin();
  recorder.both_called.Open();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogout));
  // A call after the stop reports: once it has, so would have the login queued before it.
  dev_->Logout();
  ASSERT_TRUE(recorder.WaitForSize(2));
  EXPECT_TRUE(recorder.Events(DevEvent::Kind::kLogin).empty());
}

// What the callback throws is logged and goes no further; the next call reports again.
TEST_F(DevNotStartedTest, AThrowingCallbackIsContained) {
  class Throwing : public zarn_test::DevCallbackRecorder {
   public:
    std::atomic<bool> throws{true};
    zarn_test::EventLog<DevEvent::Kind> thrown;

   protected:
    void Before(DevEvent::Kind kind) override {
      if (!throws) return;
      thrown.Add(kind);
      throw std::runtime_error("lamp on fire");
    }
  };
  auto& recorder = kept_.Make<Throwing>();
  const auto hold = MakeNotStarted(Refusal::kWorkDirOwned, &recorder);
  zarn_test::CaptureAppender capture(4);
  dev_->StartDevLogin();
  dev_->Logout();
  ASSERT_TRUE(recorder.thrown.WaitForSize(2));
  // Its report comes on the same looper after both of theirs have ended.
  recorder.throws = false;
  dev_->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  EXPECT_TRUE(capture.contains("OnDevLoginComplete threw"));
  EXPECT_TRUE(capture.contains("lamp on fire"));
  EXPECT_TRUE(capture.contains("OnDevLogoutComplete threw"));
}

// `Uninit` leaves the callback set: a call after it reports to it, and to nothing once the
// application has cleared it. A report still owed when `Uninit` comes goes with the stop.
TEST_F(DevNotStartedTest, AfterUninitTheCallbackStillSetHearsTheCallAndNoneOnceCleared) {
  auto& recorder = kept_.Make<zarn_test::DevCallbackRecorder>();
  MakeNotStarted(Refusal::kAfterUninit, &recorder);
  dev_->StartDevLogin();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogin));
  // The reports go to the callback set when they are made: none, or, after `Uninit`, dropped.
  dev_->SetCallback(nullptr);
  dev_->StartDevLogin();
  dev_->Logout();
  dev_->Uninit();
  dev_->SetCallback(&recorder);
  dev_->Logout();
  ASSERT_TRUE(recorder.WaitFor(DevEvent::Kind::kLogout));
  EXPECT_EQ(recorder.Events().size(), 2u);
}

// A callback that calls again on "not started", as an application's retry does: the reports come
// one after another on the looper, in flat stack, however often it retries.
TEST_F(DevNotStartedTest, ACallbackThatRetriesRunsInFlatStack) {
  class Retrying : public zarn_test::DevCallbackRecorder {
   public:
    ZarnDevInterface* dev = nullptr;
    StackSpan stack;
    std::atomic<std::size_t> calls{1};

   protected:
    void Before(DevEvent::Kind) override {
      if (stack.Note() && calls < kRetries) {
        ++calls;
        dev->StartDevLogin();
      }
    }
  };
  auto& recorder = kept_.Make<Retrying>();
  MakeNotStarted(Refusal::kNeverStarted, &recorder);
  recorder.dev = dev_;
  dev_->StartDevLogin();
  EXPECT_TRUE(recorder.stack.WaitUntil([&](std::chrono::milliseconds wait) {
    return recorder.WaitFor(DevEvent::Kind::kLogin, kRetries, wait);
  })) << recorder.Events().size()
      << " reports, stack spread " << recorder.stack.Widest();
  EXPECT_LE(recorder.stack.Widest(), StackSpan::kLimit);
  // Before the callback goes: the last report may still be running on the looper.
  DestroyZarnDevInterface(dev_);
}

// The application's own lock held around a call, as its one-thread-at-a-time rule suggests, and
// taken again in the callback: the report waits for it on the looper instead of meeting it inside
// the call.
TEST_F(DevNotStartedTest, ALockHeldAroundACallNeverMeetsItsCallback) {
  class Locking : public zarn_test::DevCallbackRecorder {
   public:
    std::mutex app_mutex;

   protected:
    void Before(DevEvent::Kind) override { std::lock_guard<std::mutex> lock(app_mutex); }
  };
  auto& recorder = kept_.Make<Locking>();
  MakeNotStarted(Refusal::kNeverStarted, &recorder);
  const zarn_test::HangWatchdog watchdog("a device call under the lock its callback takes",
                                         kDeadlockLimit);
  {
    std::lock_guard<std::mutex> lock(recorder.app_mutex);
    dev_->StartDevLogin();
    dev_->Logout();
  }
  ASSERT_TRUE(recorder.WaitForSize(2));
  for (const DevEvent& event : recorder.Events()) {
    EXPECT_EQ(event.code, kZarnDevErrNotStarted);
    EXPECT_NE(event.thread, std::this_thread::get_id());
  }
}

// --- The IM half -------------------------------------------------------------------------------

class ImNotStartedTest : public ::testing::Test {
 protected:
  void SetUp() override { service().Reset(); }
  // The object stops before the callbacks the cases registered go (`kept_` is a member): a case
  // that fails a wait returns with reports on their way.
  void TearDown() override { DestroyImAppInterface(kApp); }

  // Makes the id's object not started as `refusal` says, calling `init` for its starts (the
  // core's or a facade's `Init`, `Uninit` as `uninit`).
  std::unique_ptr<zarn_test::OtherProcessHold> MakeNotStarted(
      Refusal refusal, const std::function<void(const std::string&)>& init,
      const std::function<void()>& uninit) {
    return NotStartedBy(refusal,
                        {[&] { init(dir_.path()); }, [&] { init("relative/data"); }, uninit,
                         dir_.path() + "/zarnim_cache/" + kApp, kZarnImErrWorkDirBusy});
  }

  zarn_test::TempDir dir_;
  zarn_test::KeptObjects kept_;
};

// One operation of the IM half and the report it owes while not started: "<kind> <code>" and
// the text it carries, or none ("").
template <typename Interface>
struct ImOp {
  const char* name;
  std::function<void(Interface*)> call;
  std::string report;
  std::string text;
};

// What a report of `kind` with the not-started code looks like.
std::string NotStarted(const char* kind) {
  return std::string(kind) + " " + std::to_string(kZarnImErrNotStarted);
}

// The operations that the core object and the full facade share, by name and arguments.
template <typename Interface>
std::vector<ImOp<Interface>> SharedOps() {
  return {
      {"Logout", [](Interface* im) { im->Logout(); }, NotStarted("logout"), ""},
      {"InitImContact", [](Interface* im) { im->InitImContact(); }, NotStarted("init-contacts"),
       ""},
      {"UpdateContactAlias", [](Interface* im) { im->UpdateContactAlias("c-0101", "Desk Lamp"); },
       NotStarted("alias"), "c-0101/Desk Lamp"},
      {"AcceptImFriendRequest", [](Interface* im) { im->AcceptImFriendRequest("u-0707", true); },
       NotStarted("verify-done"), "u-0707"},
      // A refusal reports nothing when started either.
      {"AcceptImFriendRequest refused",
       [](Interface* im) { im->AcceptImFriendRequest("u-0707", false); }, "", ""},
      {"UploadImAvatarFile", [](Interface* im) { im->UploadImAvatarFile("/nowhere/avatar.jpg"); },
       NotStarted("avatar"), ""},
      {"UpdateImNickname", [](Interface* im) { im->UpdateImNickname("Night Owl"); },
       NotStarted("nickname"), "Night Owl"},
      {"GetImPublicAccountQrcode", [](Interface* im) { im->GetImPublicAccountQrcode(1); },
       NotStarted("qrcode"), ""},
      // The client id "" says that nothing follows.
      {"SendImTextMsg", [](Interface* im) { EXPECT_EQ(im->SendImTextMsg("u-0707", "hi"), ""); }, "",
       ""},
      {"SendImIotCmd",
       [](Interface* im) { EXPECT_EQ(im->SendImIotCmd("u-0707", "lamp", "on"), ""); }, "", ""},
      // No report by design: a deletion that fails is only logged.
      {"DeleteContactByZarnimId", [](Interface* im) { im->DeleteContactByZarnimId("c-0101"); }, "",
       ""},
      {"DeleteAllContacts", [](Interface* im) { im->DeleteAllContacts(); }, "", ""},
      {"SetVoipAppid", [](Interface* im) { im->SetVoipAppid("voip-1"); }, "", ""},
      {"getters",
       [](Interface* im) {
         EXPECT_TRUE(im->GetAllImContact().empty());
         EXPECT_EQ(im->GetContactByZarnimId("c-0101"), "");
         EXPECT_TRUE(im->GetAllUnVerifyRequests().empty());
         EXPECT_EQ(im->GetRealUin(), 0u);
       },
       "", ""},
  };
}

// Calls each of `ops` on `object` and checks what `heard` got from it. The reports come in the
// order of their calls on one looper: once the last op's has come, so has every one before it.
template <typename Interface>
void CheckOps(Interface* object, const std::vector<ImOp<Interface>>& ops,
              const zarn_test::ImAnyReport& heard) {
  ASSERT_FALSE(ops.back().report.empty());
  const std::size_t before = heard.Events().size();
  std::vector<const ImOp<Interface>*> owed;
  for (const ImOp<Interface>& op : ops) {
    SCOPED_TRACE(op.name);
    zarn_test::CaptureAppender capture(4);
    op.call(object);
    if (op.report.empty()) continue;
    owed.push_back(&op);
    EXPECT_TRUE(capture.contains(kNotInit));
  }
  ASSERT_TRUE(heard.WaitForCount(before + owed.size()));
  // Nothing else follows once the service and the loopers have had their time.
  ASSERT_TRUE(service().WaitIdle());
  const std::vector<std::string> events = heard.Events();
  ASSERT_EQ(events.size(), before + owed.size());
  for (std::size_t i = 0; i < owed.size(); ++i) {
    SCOPED_TRACE(owed[i]->name);
    EXPECT_EQ(events[before + i], owed[i]->report);
    EXPECT_EQ(heard.Text(before + i), owed[i]->text);
    EXPECT_NE(heard.Thread(before + i), std::this_thread::get_id());
  }
  EXPECT_TRUE(service().Requests(kApp).empty());
}

TEST_F(ImNotStartedTest, EveryOperationOfTheCoreWithAReportReportsNotStartedOnce) {
  using Op = ImOp<ZarnImAppInterface>;
  const ImAppRequest app_request;
  std::vector<Op> ops = SharedOps<ZarnImAppInterface>();
  const std::vector<Op> kCoreOps = {
      {"StartImLogin", [](ZarnImAppInterface* im) { im->StartImLogin(); }, NotStarted("login"), ""},
      {"RefreshImAvatar",
       [](ZarnImAppInterface* im) { im->RefreshImAvatar("http://avatar.invalid/a.jpg"); },
       NotStarted("avatar"), "http://avatar.invalid/a.jpg"},
      {"GetImTicket", [](ZarnImAppInterface* im) { im->GetImTicket(); }, NotStarted("ticket"), ""},
      {"CreateImVoipRoom", [](ZarnImAppInterface* im) { im->CreateImVoipRoom("binder-1"); },
       NotStarted("create-room"), "0/"},
      // A join has no code: it says it found no room.
      {"JoinImVoipRoom", [](ZarnImAppInterface* im) { im->JoinImVoipRoom("group-9", "u-0707"); },
       "voip-notify 0", "0/group-9/u-0707/invalid"},
      {"HangupImVoip", [](ZarnImAppInterface* im) { im->HangupImVoip("binder-1", 1, "group-9"); },
       NotStarted("hangup"), "binder-1"},
      {"InviteImVoip", [](ZarnImAppInterface* im) { im->InviteImVoip("group-9", "u-0808"); },
       NotStarted("invite"), "group-9/u-0808"},
      // Task id 0 says that nothing follows.
      {"SendAppRequest",
       [&](ZarnImAppInterface* im) { EXPECT_EQ(im->SendAppRequest(app_request, nullptr), 0u); }, "",
       ""},
      {"StartImSync", [](ZarnImAppInterface* im) { im->StartImSync(3, 7); }, "", ""},
      {"cancels",
       [](ZarnImAppInterface* im) {
         im->Cancel(IM_CANCEL_TYPE_ALL);
         im->CancelImLogin();
         im->CancelAppRequest(5);
       },
       "", ""},
      {"AppAccount", [](ZarnImAppInterface* im) { EXPECT_EQ(im->AppAccount(), nullptr); }, "", ""},
      {"StartImLogin last", [](ZarnImAppInterface* im) { im->StartImLogin(); }, NotStarted("login"),
       ""},
  };
  ops.insert(ops.end(), kCoreOps.begin(), kCoreOps.end());
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(Name(refusal));
    DestroyImAppInterface(kApp);
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    // Registered before the start: `Uninit` lets it go, so only the one registered after hears.
    auto& before_uninit = kept_.Make<zarn_test::ImAnyReport>();
    im->SetCallback(&before_uninit);
    const auto hold = MakeNotStarted(
        refusal, [im](const std::string& path) { im->Init(path); }, [im] { im->Uninit(); });
    auto& heard = kept_.Make<zarn_test::ImAnyReport>();
    im->SetCallback(&heard);
    CheckOps(im, ops, heard);
    EXPECT_EQ(before_uninit.Events().size(),
              refusal == Refusal::kAfterUninit ? 0u : heard.Events().size());
    im->RemoveCallback(reinterpret_cast<unsigned long>(&before_uninit));
    im->RemoveCallback(reinterpret_cast<unsigned long>(&heard));
  }
}

TEST_F(ImNotStartedTest, EveryFacadeOperationWithAReportReportsNotStartedOnce) {
  const ImAppRequest app_request;
  for (Refusal refusal : kRefusals) {
    SCOPED_TRACE(Name(refusal));
    ZarnImInterface* full = CreateZarnImInterface(kApp, kZarnImInterfaceVersion);
    ZarnImBriefInterface* brief = CreateZarnImBriefInterface(kApp, kZarnImBriefInterfaceVersion);
    ZarnImVoipInterface* voip = CreateZarnImVoipInterface(kApp, kZarnImVoipInterfaceVersion);
    ASSERT_TRUE(full != nullptr && brief != nullptr && voip != nullptr);
    const auto hold = MakeNotStarted(
        refusal, [full](const std::string& path) { full->Init(path); }, [full] { full->Uninit(); });
    auto& heard = kept_.Make<zarn_test::ImAnyReport>();
    auto& brief_heard = kept_.Make<zarn_test::ImBriefRecorder>();
    auto& voip_heard = kept_.Make<zarn_test::ImVoipRecorder>();
    full->SetCallback(&heard);

    using Op = ImOp<ZarnImInterface>;
    std::vector<Op> ops = SharedOps<ZarnImInterface>();
    const std::vector<Op> kFacadeOps = {
        {"Login", [](ZarnImInterface* im) { im->Login(); }, NotStarted("login"), ""},
        {"GetImTicket", [](ZarnImInterface* im) { im->GetImTicket(0); }, NotStarted("ticket"), ""},
        {"SendAppRequest",
         [&](ZarnImInterface* im) { EXPECT_EQ(im->SendAppRequest(app_request), 0u); }, "", ""},
        {"StartSync", [](ZarnImInterface* im) { im->StartSync(); }, "", ""},
        {"CancelLogin", [](ZarnImInterface* im) { im->CancelLogin(); }, "", ""},
        {"Login last", [](ZarnImInterface* im) { im->Login(); }, NotStarted("login"), ""},
    };
    ops.insert(ops.end(), kFacadeOps.begin(), kFacadeOps.end());
    CheckOps(full, ops, heard);

    // The brief and voice-call callbacks hear what concerns them, on the library's thread too
    // (registered only now: every callback of the object hears each report).
    brief->SetCallback(&brief_heard);
    voip->SetCallback(&voip_heard);
    brief->Login();
    EXPECT_EQ(brief->SendAppRequest(app_request), 0u);
    voip->CreateImVoipRoom("binder-1");
    voip->HangupImVoip("binder-1", 1, "group-9");
    voip->InviteImVoip("group-9", "u-0808");
    ASSERT_TRUE(brief_heard.WaitForSize(1));
    ASSERT_TRUE(voip_heard.WaitForSize(3));
    EXPECT_EQ(brief_heard.Events(),
              (std::vector<zarn_test::ImEvent>{{"login", kZarnImErrNotStarted, ""}}));
    EXPECT_EQ(voip_heard.Events(), (std::vector<zarn_test::ImEvent>{
                                       {"create", kZarnImErrNotStarted, "0/"},
                                       {"hangup", kZarnImErrNotStarted, "binder-1"},
                                       {"invite", kZarnImErrNotStarted, "group-9/u-0808"}}));
    for (const auto& threads : {brief_heard.Threads(), voip_heard.Threads()}) {
      for (std::thread::id thread : threads) EXPECT_NE(thread, std::this_thread::get_id());
    }
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_TRUE(service().Requests(kApp).empty());
    DestroyZarnImVoipInterface(voip);
    DestroyZarnImBriefInterface(brief);
    DestroyZarnImInterface(full);
  }
}

// A callback that reacts to the report from inside it, on the library's thread: no lock of the
// object is held then, so a call again, a stop or the object's destruction all go through, and
// a callback registered after the one that threw still hears the report.
TEST_F(ImNotStartedTest, TheReportMayCallAgainStopDestroyOrThrow) {
  class Reacting : public zarn_test::ImAnyReport {
   public:
    std::function<void()> react;
    // Noted once the reaction has ended, by a throw too.
    zarn_test::EventLog<int> reacted;

   protected:
    void After(const std::string&) override {
      if (auto once = std::exchange(react, nullptr)) {
        struct Noted {
          zarn_test::EventLog<int>& log;
          ~Noted() { log.Add(1); }
        } noted{reacted};
        once();
      }
    }
  };
  struct Case {
    const char* name;
    // Null: the reacting callback deletes the facade it was registered through, the object's
    // last holder.
    std::function<void(ZarnImAppInterface*)> react;
    std::vector<std::string> heard;
    std::size_t second_hears;
  };
  const std::string login = NotStarted("login");
  const Case kCases[] = {
      {"calls again", [](ZarnImAppInterface* im) { im->StartImLogin(); }, {login, login}, 2},
      {"stops", [](ZarnImAppInterface* im) { im->Uninit(); }, {login}, 0},
      {"lets the object go", [](ZarnImAppInterface*) { DestroyImAppInterface(kApp); }, {login}, 0},
      {"deletes the object's last facade", nullptr, {login}, 0},
      {"throws", [](ZarnImAppInterface*) { throw std::runtime_error("lamp on fire"); }, {login}, 1},
  };
  // Reports go in ascending order of address: the reacting callback is heard first.
  struct Callbacks {
    Reacting first;
    zarn_test::ImAnyReport second;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    DestroyImAppInterface(kApp);
    zarn_test::CaptureAppender capture(4);
    Callbacks* const callbacks = &kept_.Make<Callbacks>();
    Reacting& first = callbacks->first;
    if (c.react != nullptr) {
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      im->SetCallback(&first);
      im->SetCallback(&callbacks->second);
      first.react = [im, react = c.react] { react(im); };
      im->StartImLogin();
    } else {
      ZarnImInterface* facade = CreateZarnImInterface(kApp, kZarnImInterfaceVersion);
      facade->SetCallback(&first);
      facade->SetCallback(&callbacks->second);
      first.react = [facade] { DestroyZarnImInterface(facade); };
      facade->Login();
    }
    ASSERT_TRUE(first.WaitForCount(c.heard.size()));
    // The reaction may still be letting the object go on the library's thread: an object taken
    // meanwhile would be the one going.
    ASSERT_TRUE(first.reacted.WaitForSize(1));
    ASSERT_TRUE(callbacks->second.WaitForCount(c.second_hears));
    const std::vector<std::string> first_heard = first.Events();
    const std::size_t second_heard = callbacks->second.Events().size();
    // A stop or the object's end forgets the other callback before its turn. A login's report
    // comes after the report on the same looper: once it has come, the report has ended and the
    // callbacks may go. The callbacks still registered hear it too.
    {
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      auto& fence = kept_.Make<zarn_test::ImAnyReport>();
      im->SetCallback(&fence);
      im->StartImLogin();
      ASSERT_TRUE(fence.WaitForCount(1));
      im->RemoveCallback(reinterpret_cast<unsigned long>(&fence));
    }
    EXPECT_EQ(first_heard, c.heard);
    EXPECT_EQ(second_heard, c.second_hears);
    for (std::size_t i = 0; i < c.heard.size(); ++i) {
      EXPECT_NE(first.Thread(i), std::this_thread::get_id());
    }
    if (std::string(c.name) == "throws") {
      EXPECT_TRUE(capture.contains("OnImLoginComplete threw"));
    }
  }
}

// A callback that calls again on "not started", on the core object and through a full facade:
// flat stack however often it retries.
TEST_F(ImNotStartedTest, ACallbackThatRetriesRunsInFlatStack) {
  class Retrying : public zarn_test::ImAnyReport {
   public:
    std::function<void()> retry;
    StackSpan stack;
    std::atomic<std::size_t> calls{1};

   protected:
    void After(const std::string&) override {
      if (stack.Note() && calls < kRetries) {
        ++calls;
        retry();
      }
    }
  };
  for (const bool facade : {false, true}) {
    SCOPED_TRACE(facade ? "full facade" : "core object");
    DestroyImAppInterface(kApp);
    auto& heard = kept_.Make<Retrying>();
    ZarnImInterface* full = nullptr;
    if (facade) {
      full = CreateZarnImInterface(kApp, kZarnImInterfaceVersion);
      full->SetCallback(&heard);
      heard.retry = [full] { full->Login(); };
      full->Login();
    } else {
      ZarnImAppInterface* im = GetImAppInterface(kApp);
      im->SetCallback(&heard);
      heard.retry = [im] { im->StartImLogin(); };
      im->StartImLogin();
    }
    EXPECT_TRUE(heard.stack.WaitUntil([&](std::chrono::milliseconds wait) {
      return heard.WaitForCount(kRetries, wait);
    })) << heard.Events().size()
        << " reports, stack spread " << heard.stack.Widest();
    EXPECT_LE(heard.stack.Widest(), StackSpan::kLimit);
    // Before the callback goes: the last report may still be running on the looper.
    if (full != nullptr) {
      DestroyZarnImInterface(full);
    } else {
      DestroyImAppInterface(kApp);
    }
  }
}

// The application's own lock held around calls whose callbacks take it: they wait for it on the
// looper instead of meeting it inside the call.
TEST_F(ImNotStartedTest, ALockHeldAroundACallNeverMeetsItsCallback) {
  class Locking : public zarn_test::ImAnyReport {
   public:
    std::mutex app_mutex;

   protected:
    void After(const std::string&) override { std::lock_guard<std::mutex> lock(app_mutex); }
  };
  auto& heard = kept_.Make<Locking>();
  ZarnImInterface* full = CreateZarnImInterface(kApp, kZarnImInterfaceVersion);
  full->SetCallback(&heard);
  const zarn_test::HangWatchdog watchdog("an IM call under the lock its callback takes",
                                         kDeadlockLimit);
  {
    std::lock_guard<std::mutex> lock(heard.app_mutex);
    full->Login();
    full->Logout();
    full->UpdateImNickname("Night Owl");
  }
  ASSERT_TRUE(heard.WaitForCount(3));
  EXPECT_EQ(heard.Events(), (std::vector<std::string>{NotStarted("login"), NotStarted("logout"),
                                                      NotStarted("nickname")}));
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NE(heard.Thread(i), std::this_thread::get_id());
  DestroyZarnImInterface(full);
}

}  // namespace
