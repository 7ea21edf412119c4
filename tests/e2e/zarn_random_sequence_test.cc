// Whole sequences of both halves at random. Four application threads call every export of the
// device half and of two or three IM application ids (the core object and full, brief and
// voice-call facades, made and released) in a random order; callbacks call back into the SDK,
// stop it and release facades; the fake service answers now, early, later or when released, with
// errors and garbage among the answers, and pushes while it does. A ledger of every call and
// report holds the SDK to what its headers and README promise, and to no more:
//   - no callback hears anything once its removal (`Uninit`, a release, `SetCallback(nullptr)`,
//     the device's `Uninit`) has returned;
//   - a request (device or raw IM) reports nothing once its cancel has returned, and so does a
//     device login or logout once `Cancel` of it has returned (the IM `Cancel` promises no wait
//     for a report that runs, so there only the count is held);
//   - no operation reports twice: a task id, a message id or an alias is heard once at most by
//     each callback, and the reports of a cancellable kind are no more than its calls;
//   - with the half still running once the service has answered everything, every request and
//     message sent and not cancelled was reported exactly once, and the newest call of each
//     cancellable kind that no cancel followed was reported.
//
// ZARN_RANDOM_SEED=S runs seed S first (a failure prints the seed it failed in) and
// ZARN_RANDOM_SEEDS=N runs N seeds from there instead of the default few. Which thread draws which
// number depends on their timing, so a seed repeats the same random choices, not the same
// interleaving.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/env_number.h"
#include "tests/support/im_replies.h"
#include "tests/support/random_reply.h"
#include "tests/support/shared_random.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::EnvNumber;
using zarn_test::SharedRandom;

constexpr const char* kAppIds[] = {"app-random-a", "app-random-b", "app-random-c"};
constexpr unsigned int kRawCmdid = 4401;
constexpr unsigned int kDevEchoCmdid = 2001;
constexpr char kDevEchoCgi[] = "/device/echo";
constexpr int kAppThreads = 4;
constexpr unsigned int kDefaultSeeds = 6;
// Calls that callbacks make in one round, so that a report calling again cannot feed itself.
constexpr int kCallbackCalls = 150;
// A round that has not ended by then hangs: it aborts with its seed.
constexpr std::chrono::seconds kRoundBound{240};
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// One order for every call and report of a round, across threads.
std::atomic<std::uint64_t> g_stamp{0};
std::uint64_t Stamp() { return g_stamp.fetch_add(1) + 1; }

// What went wrong, gathered from any thread; the test's thread fails with it.
class Faults {
 public:
  void Add(std::string what) {
    std::lock_guard<std::mutex> lock(mutex_);
    list_.push_back(std::move(what));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(list_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> list_;
};
Faults g_faults;

// The operations of both halves that a cancel or a newer call of their kind may overtake, and
// that otherwise report once each.
enum Kind { kLogin, kLogout, kTicket, kQrCode, kCreateRoom, kHangup, kInvite, kNickname, kKinds };
constexpr const char* kKindNames[kKinds] = {"login",       "logout", "ticket", "QR code",
                                            "room create", "hangup", "invite", "nickname"};

// The ids a report names: those that must not be heard twice by one callback.
enum Space { kTask, kMessage, kAlias, kSpaces };
constexpr const char* kSpaceNames[kSpaces] = {"task", "message", "alias"};

// The calls of one kind, the cancels that reach it and the reports heard, with their stamps.
class KindLedger {
 public:
  // `sure`: a call the half took (not one that may have met it stopping).
  void Call(std::uint64_t start, std::uint64_t end, bool sure) {
    calls_.push_back({start, end, sure});
  }
  // `waits`: the cancel returned only once the kind's reports on other threads had ended, so
  // that nothing of a call before it may report after it.
  void Cancel(std::uint64_t start, std::uint64_t end, bool waits) {
    cancels_.push_back({start, end, waits});
  }
  void Report(std::uint64_t at) { reports_.push_back(at); }

  // The reports that no call accounts for: each call accounts for one report at most, made
  // after the call began and, when `cancels_wait`, not after a cancel that began once the call
  // had returned had itself returned. Earliest deadline first gives the largest matching.
  std::size_t Unaccounted(bool cancels_wait) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;  // (start, deadline)
    for (const Span& call : calls_) {
      std::uint64_t deadline = kNever;
      if (cancels_wait) {
        for (const Span& cancel : cancels_) {
          if (cancel.sure && cancel.start > call.end) deadline = std::min(deadline, cancel.end);
        }
      }
      windows.emplace_back(call.start, deadline);
    }
    std::sort(windows.begin(), windows.end());
    std::vector<std::uint64_t> reports = reports_;
    std::sort(reports.begin(), reports.end());
    std::priority_queue<std::uint64_t, std::vector<std::uint64_t>, std::greater<>> open;
    std::size_t next = 0;
    std::size_t unaccounted = 0;
    for (std::uint64_t at : reports) {
      while (next < windows.size() && windows[next].first < at) open.push(windows[next++].second);
      while (!open.empty() && open.top() < at) open.pop();
      if (open.empty()) {
        ++unaccounted;
      } else {
        open.pop();
      }
    }
    return unaccounted;
  }

  std::string Describe() const {
    std::string text = std::to_string(calls_.size()) + " calls, " +
                       std::to_string(cancels_.size()) + " cancels, reports at";
    for (std::uint64_t at : reports_) text += " " + std::to_string(at);
    text += "; calls at";
    for (const Span& call : calls_) {
      text += " " + std::to_string(call.start) + "-" + std::to_string(call.end);
    }
    return text;
  }

  // Whether the newest sure call, with no cancel of the kind returning after it began (one from
  // inside a report too: it ends the operation though it does not wait), went without a report
  // that came after it began.
  bool NewestUnreported() const {
    const Span* newest = nullptr;
    for (const Span& call : calls_) {
      if (call.sure && (newest == nullptr || call.start > newest->start)) newest = &call;
    }
    if (newest == nullptr) return false;
    for (const Span& cancel : cancels_) {
      if (cancel.end > newest->start) return false;
    }
    for (std::uint64_t at : reports_) {
      if (at > newest->start) return false;
    }
    return true;
  }

 private:
  struct Span {
    std::uint64_t start;
    std::uint64_t end;
    bool sure;
  };
  std::vector<Span> calls_;
  std::vector<Span> cancels_;
  std::vector<std::uint64_t> reports_;
};

// The cancels of requests by task id (task ids are unique in the process): what a report of
// one is checked against once the round is over.
class CancelBook {
 public:
  void Cancelled(unsigned int taskid, std::uint64_t end) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, added] = ends_.emplace(taskid, end);
    if (!added) it->second = std::min(it->second, end);
  }
  // The end of the first cancel of `taskid` to return, or kNever.
  std::uint64_t CancelEnd(unsigned int taskid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ends_.find(taskid);
    return it == ends_.end() ? kNever : it->second;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    ends_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::map<unsigned int, std::uint64_t> ends_;
};
CancelBook g_cancels;

// One registration of a callback: what it heard, and, for the one that keeps the ledger of a
// half (the device's callback, an IM id's callback set on the core object), the calls made
// while it was registered. Thread-safe; every member is guarded by `mutex_`.
class Probe {
 public:
  explicit Probe(std::string name) : name_(std::move(name)) {}
  virtual ~Probe() = default;

  // The removal of the registration (`how`) has returned: a report to the callback running on
  // another thread has ended first.
  void Removed(const char* how) {
    std::uint64_t expected = kNever;
    if (!removed_.compare_exchange_strong(expected, Stamp())) return;
    removed_how_.store(how);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [thread, report] : reporting_) {
      if (thread != std::this_thread::get_id()) {
        g_faults.Add(name_ + ": " + how + " returned while " + report +
                     " ran in it on another thread");
        return;
      }
    }
  }
  bool removed() const { return removed_.load() != kNever; }
  // What a report does once it is recorded; set before the registration.
  void SetAction(std::function<void()> action) { action_ = std::move(action); }

  void Heard(const char* report) {
    Enter(report);
    ActAndLeave();
  }
  void HeardKind(Kind kind, const char* report) {
    const std::uint64_t at = Enter(report);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      kinds_[kind].Report(at);
    }
    ActAndLeave();
  }
  void HeardId(Space space, const std::string& id, const char* report) {
    const std::uint64_t at = Enter(report);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto [it, first] = heard_[space].emplace(id, at);
      if (!first) {
        g_faults.Add(name_ + " heard " + report + " twice for " + kSpaceNames[space] + " " + id);
      }
    }
    ActAndLeave();
  }

  void Called(Kind kind, std::uint64_t start, std::uint64_t end, bool sure) {
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_[kind].Call(start, end, sure);
  }
  // `kind` kKinds: every kind. `waits`: see KindLedger::Cancel.
  void Cancelled(Kind kind, std::uint64_t start, std::uint64_t end, bool waits = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int k = 0; k < kKinds; ++k) {
      if (kind == kKinds || kind == k) kinds_[k].Cancel(start, end, waits);
    }
  }
  // `sure`: sent while this callback was registered, so that its report is owed to it.
  void Sent(Space space, const std::string& id, bool sure = true) {
    std::lock_guard<std::mutex> lock(mutex_);
    (sure ? sent_ : maybe_sent_)[space].insert(id);
  }

  // Checks what was heard once the round is over. `complete`: every call that could report to
  // this callback was recorded here. `running`: the half ran from the registration until the
  // service had answered everything (the exactly-once promises then hold). `cancels_wait`: a
  // returned cancel of a kind ends its reports (the device's).
  void Check(bool complete, bool running, bool cancels_wait) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, at] : heard_[kTask]) {
      const std::uint64_t cancelled = g_cancels.CancelEnd(std::stoul(id));
      if (at > cancelled) g_faults.Add(name_ + " heard task " + id + " after its cancel returned");
    }
    if (!complete) return;
    for (int k = 0; k < kKinds; ++k) {
      const std::size_t extra = kinds_[k].Unaccounted(cancels_wait);
      if (extra > 0) {
        g_faults.Add(name_ + " heard " + std::to_string(extra) + " " + kKindNames[k] +
                     " report(s) that no call accounts for (twice, or after a cancel)");
      }
      if (running && kinds_[k].NewestUnreported()) {
        g_faults.Add(name_ + ": the newest " + kKindNames[k] + " call was not reported (" +
                     kinds_[k].Describe() + ")");
      }
    }
    for (int space : {kTask, kMessage}) {
      for (const auto& [id, at] : heard_[space]) {
        if (sent_[space].count(id) == 0 && maybe_sent_[space].count(id) == 0) {
          g_faults.Add(name_ + " heard " + kSpaceNames[space] + " " + id + " it never sent");
        }
      }
      if (!running) continue;
      for (const std::string& id : sent_[space]) {
        const bool cancelled = space == kTask && g_cancels.CancelEnd(std::stoul(id)) != kNever;
        if (!cancelled && heard_[space].count(id) == 0) {
          g_faults.Add(name_ + ": " + kSpaceNames[space] + " " + id + " was never reported");
        }
      }
    }
  }

  const std::string& name() const { return name_; }

  // Whether a report that the exactly-once promises owe a running half is missing.
  bool Owes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const KindLedger& kind : kinds_) {
      if (kind.NewestUnreported()) return true;
    }
    for (int space : {kTask, kMessage}) {
      for (const std::string& id : sent_[space]) {
        const bool cancelled = space == kTask && g_cancels.CancelEnd(std::stoul(id)) != kNever;
        if (!cancelled && heard_[space].count(id) == 0) return true;
      }
    }
    return false;
  }

 private:
  std::uint64_t Enter(const char* report) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reporting_.emplace(std::this_thread::get_id(), report);
    }
    const std::uint64_t at = Stamp();
    if (at > removed_.load()) {
      g_faults.Add(name_ + " heard " + report + " after its removal by " + removed_how_.load() +
                   " returned");
    }
    return at;
  }
  void ActAndLeave() {
    if (action_) action_();
    std::lock_guard<std::mutex> lock(mutex_);
    reporting_.erase(reporting_.find(std::this_thread::get_id()));
  }

  const std::string name_;
  std::atomic<std::uint64_t> removed_{kNever};
  std::atomic<const char*> removed_how_{""};
  std::function<void()> action_;
  mutable std::mutex mutex_;
  std::array<KindLedger, kKinds> kinds_;
  std::array<std::map<std::string, std::uint64_t>, kSpaces> heard_;
  std::array<std::set<std::string>, kSpaces> sent_;
  std::array<std::set<std::string>, kSpaces> maybe_sent_;
  std::multimap<std::thread::id, const char*>
      reporting_;  // the threads inside a report to this callback
};

class DevProbe : public ZarnDevCallback, public Probe {
 public:
  using Probe::Probe;
  void OnLonglinkStateChanged(int) override { Heard("OnLonglinkStateChanged"); }
  void OnReceiveDevResponse(unsigned int taskid, int, const ZarnDevResponse*) override {
    HeardId(kTask, std::to_string(taskid), "OnReceiveDevResponse");
  }
  void OnDevLoginComplete(int) override { HeardKind(kLogin, "OnDevLoginComplete"); }
  void OnDevLogoutComplete(int) override { HeardKind(kLogout, "OnDevLogoutComplete"); }
};

// A callback of the core object or of a full facade.
class ImProbe : public ZarnImCallback, public Probe {
 public:
  using Probe::Probe;
  void OnReceiveAppResponse(unsigned int taskid, int, const ImAppResponse*) override {
    HeardId(kTask, std::to_string(taskid), "OnReceiveAppResponse");
  }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override {
    Heard("OnReceiveAppMessage");
  }
  void OnReceiveCertainMessage(unsigned int, const ParsedImAppMessage&) override {
    Heard("OnReceiveCertainMessage");
  }
  void OnAppSessionTimeout() override { Heard("OnAppSessionTimeout"); }
  void OnImLoginComplete(int) override { HeardKind(kLogin, "OnImLoginComplete"); }
  void OnLogoutComplete(int) override { HeardKind(kLogout, "OnLogoutComplete"); }
  void OnGetThingTicket(int, const std::string&, unsigned int) override {
    HeardKind(kTicket, "OnGetThingTicket");
  }
  void OnGetPublicAccountQrCode(int, const std::string&, unsigned int) override {
    HeardKind(kQrCode, "OnGetPublicAccountQrCode");
  }
  void OnThingTicketAndQrCodeTimeout() override { Heard("OnThingTicketAndQrCodeTimeout"); }
  void OnCreateImVoipRoom(int, unsigned long, const std::string&) override {
    HeardKind(kCreateRoom, "OnCreateImVoipRoom");
  }
  void OnReceiveZarnVoipNotify(unsigned long, const std::string&, const std::string&,
                               bool) override {
    Heard("OnReceiveZarnVoipNotify");
  }
  void OnReceiveZarnThirdNotify(unsigned int, const std::string&) override {
    Heard("OnReceiveZarnThirdNotify");
  }
  void OnHandupVoipComplete(int, const std::string&) override {
    HeardKind(kHangup, "OnHandupVoipComplete");
  }
  void OnSendMsgResult(int, const std::string& id) override {
    HeardId(kMessage, id, "OnSendMsgResult");
  }
  void OnAvatarUpdate(int, const std::string&) override { Heard("OnAvatarUpdate"); }
  void OnNicknameUpdate(int, const std::string&) override {
    HeardKind(kNickname, "OnNicknameUpdate");
  }
  void OnUpdateContactAlias(int, const std::string&, const std::string& alias) override {
    HeardId(kAlias, alias, "OnUpdateContactAlias");
  }
  void OnContactVerifyRequestUpdate(const std::string&, const std::string&) override {
    Heard("OnContactVerifyRequestUpdate");
  }
  void OnHandleContactVerifyRequestComplete(const std::string&, int) override {
    Heard("OnHandleContactVerifyRequestComplete");
  }
  void OnInitContactsComplete(int) override { Heard("OnInitContactsComplete"); }
  void OnContactUpdate(int, const std::string&, const std::string&) override {
    Heard("OnContactUpdate");
  }
  void OnContactsCleared() override { Heard("OnContactsCleared"); }
  void OnInviteVoipComplete(int, const std::string&, const std::string&) override {
    HeardKind(kInvite, "OnInviteVoipComplete");
  }
  void OnVoipHanguped(const std::string&, const std::string&, const std::string&, int) override {
    Heard("OnVoipHanguped");
  }
};

class BriefProbe : public ZarnImBriefCallback, public Probe {
 public:
  using Probe::Probe;
  void OnReceiveAppResponse(unsigned int taskid, int, const ImAppResponse*) override {
    HeardId(kTask, std::to_string(taskid), "OnReceiveAppResponse");
  }
  void OnReceiveAppMessage(unsigned int, const ImAppMessage&) override {
    Heard("OnReceiveAppMessage");
  }
  void OnAppSessionTimeout() override { Heard("OnAppSessionTimeout"); }
  void OnImLoginComplete(int) override { Heard("OnImLoginComplete"); }
};

class VoipProbe : public ZarnImVoipCallback, public Probe {
 public:
  using Probe::Probe;
  void OnCreateImVoipRoom(int, unsigned long, const std::string&) override {
    Heard("OnCreateImVoipRoom");
  }
  void OnReceiveZarnVoipNotify(unsigned long, const std::string&, const std::string&,
                               bool) override {
    Heard("OnReceiveZarnVoipNotify");
  }
  void OnHandupVoipComplete(int, const std::string&) override { Heard("OnHandupVoipComplete"); }
  void OnInviteVoipComplete(int, const std::string&, const std::string&) override {
    Heard("OnInviteVoipComplete");
  }
  void OnVoipHanguped(const std::string&, const std::string&, const std::string&, int) override {
    Heard("OnVoipHanguped");
  }
};

// A facade of an IM id and the callbacks registered through it.
struct Facade {
  ZarnImInterface* full = nullptr;
  ZarnImBriefInterface* brief = nullptr;
  ZarnImVoipInterface* voip = nullptr;
  // Full: every callback set, the last one last; brief and voice-call: the one set now.
  std::vector<Probe*> probes;
};

// One IM application id as the test holds it. `lock` is taken exclusively by what changes the
// holders and registrations (the application's start and destroy, facades made and released,
// callbacks set and replaced) and shared by every other call, `Uninit` among them; callbacks
// only try it, since a call holding it shared may wait for their report.
struct ImHalf {
  std::string appid;
  std::shared_mutex lock;
  ZarnImAppInterface* im = nullptr;  // while the application holds the core object
  std::vector<std::unique_ptr<Facade>> facades;
  // Callbacks the application set on the core object besides the anchor.
  std::vector<ImProbe*> extras;
  // The callback set on the core object since the last start, which keeps the id's ledger, and
  // the one being set: a report may call while it is registered but not yet the anchor.
  std::atomic<ImProbe*> anchor{nullptr};
  std::atomic<ImProbe*> coming{nullptr};
  // Every anchor of the round, and whether its start found the object stopped (so that no call
  // made before it can report to it).
  std::vector<ImProbe*> anchors;
  std::map<ImProbe*, bool> fresh;
  std::vector<unsigned int> tasks;  // raw request ids, for random cancels
  std::mutex tasks_mutex;
  // Held by a report that stops the object or releases a facade, both of which wait for the
  // reports on other threads: the headers forbid a report to block on a thread that is inside
  // `Uninit`, so a second report only tries it and otherwise does neither.
  std::mutex report_stop;
};

// The device half: one application thread at a time, so every call takes `lock` (callbacks only
// try it).
struct DevHalf {
  std::mutex lock;
  ZarnDevInterface* dev = nullptr;
  bool inited = false;
  DevProbe* probe = nullptr;      // the callback of the current start, which keeps its ledger
  std::vector<DevProbe*> probes;  // every start's of the round
  std::vector<unsigned int> tasks;
};

// Counts an action of a report while it runs.
class ActionCount {
 public:
  explicit ActionCount(std::atomic<int>& running) : running_(running) { running_.fetch_add(1); }
  ~ActionCount() { running_.fetch_sub(1); }
  ActionCount(const ActionCount&) = delete;
  ActionCount& operator=(const ActionCount&) = delete;

 private:
  std::atomic<int>& running_;
};

class RandomSequenceTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const char* appid : kAppIds) DestroyImAppInterface(appid);
    DestroyZarnDevInterface(GetZarnDevInterface());
    service().SetTeardownWaits(true);
    service().Reset();
  }
  static FakeService& service() { return FakeService::Instance(); }

  template <typename P>
  P* NewProbe(std::string name) {
    std::lock_guard<std::mutex> lock(probes_mutex_);
    auto probe = std::make_unique<P>(std::move(name) + "#" + std::to_string(probes_.size()));
    P* raw = probe.get();
    probes_.push_back(std::move(probe));
    return raw;
  }

  // An index below `count`.
  unsigned int Pick(std::size_t count) { return random_->Below(static_cast<unsigned int>(count)); }

  // --- Answers ---

  // A reply of a random kind and timing; once the round drains, everything is answered at once.
  FakeReply RandomReply(const std::string& body) {
    FakeReply reply = zarn_test::RandomReplyKind(*random_, body);
    if (draining_.load()) return reply;
    return zarn_test::RandomReplyTiming(*random_, reply, 6);
  }

  void Answer(const std::string& appid, unsigned int cmdid, std::string body) {
    service().AnswerCmdid(appid, cmdid,
                          [this, body](const FakeRequest&) { return RandomReply(body); });
  }

  void ArrangeAnswers() {
    for (const std::string& appid : appids_) {
      Answer(appid, zarn_test::kImAuthCmdid, zarn_test::ImAuthReply(4294967301UL, "random-im-id"));
      Answer(appid, zarn_test::kImProfileCmdid, zarn_test::ImProfileReply("Random"));
      Answer(appid, zarn_test::kImInitCmdid,
             zarn_test::ImInitPage({zarn_test::ImContactCmd("c1", "nick-c1"),
                                    zarn_test::ImContactCmd("c2", "nick-c2")},
                                   "random-cur", "random-max"));
      Answer(appid, zarn_test::kImSyncCmdid,
             zarn_test::ImSyncPage({zarn_test::ImContactCmd("c3", "nick-c3")}, "random-sync"));
      Answer(appid, zarn_test::kImOplogCmdid, zarn_test::ImOplogReply());
      Answer(appid, zarn_test::kImAcceptCmdid, zarn_test::ImOplogReply());
      Answer(appid, zarn_test::kImTicketCmdid, zarn_test::ImTicketReply());
      Answer(appid, kRawCmdid, "raw-answer");
      // Messages, rooms, the QR code and the nickname: an empty answer (the server's defaults).
      service().AnswerOthers(appid, [this](const FakeRequest&) { return RandomReply(""); });
    }
    const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
    for (unsigned int cmdid :
         {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
      Answer("", cmdid, zarn_test::LoginReply(cmdid, 0, &parts));
    }
    Answer("", zarn_test::kLogoutCmdid, zarn_test::LogoutReply(0));
    Answer("", kDevEchoCmdid, "echo");
  }

  // --- The device half ---

  // Runs `call` as a call of `kind` in the ledger of the current start.
  template <typename Call>
  void DevCall(Kind kind, bool sure, Call call) {
    const std::uint64_t start = Stamp();
    call();
    const std::uint64_t end = Stamp();
    if (dev_.probe != nullptr) dev_.probe->Called(kind, start, end, sure);
  }

  void DevCancel(ZarnDevCancelType type) {
    const std::uint64_t start = Stamp();
    dev_.dev->Cancel(type);
    const std::uint64_t end = Stamp();
    if (dev_.probe == nullptr) return;
    // From inside a report a cancel returns at once: a step or report of the operation that runs
    // on another thread may still end after it, so only an application thread's cancel bounds.
    const Kind kind = type == ZarnDevCancelType_All     ? kKinds
                      : type == ZarnDevCancelType_Login ? kLogin
                                                        : kLogout;
    dev_.probe->Cancelled(kind, start, end, /*waits=*/app_thread_);
  }

  void DevSend() {
    ZarnDevRequest request;
    request.set_cmdid(kDevEchoCmdid);
    request.set_url(kDevEchoCgi);
    request.set_body("ping");
    const unsigned int taskid = dev_.dev->SendDevRequest(request);
    if (taskid == 0) return;
    dev_.tasks.push_back(taskid);
    if (dev_.probe != nullptr) dev_.probe->Sent(kTask, std::to_string(taskid));
  }

  void DevCancelRequest() {
    if (dev_.tasks.empty()) return;
    const unsigned int taskid = dev_.tasks[Pick(dev_.tasks.size())];
    dev_.dev->CancelDevRequest(taskid);
    g_cancels.Cancelled(taskid, Stamp());
  }

  // The device's `Uninit`: its callback hears nothing once it has returned.
  void DevStop() {
    dev_.dev->Uninit();
    dev_.inited = false;
    if (dev_.probe != nullptr) dev_.probe->Removed("Uninit");
  }

  void DevStart() {
    if (dev_.dev == nullptr) dev_.dev = GetZarnDevInterface();
    DevProbe* probe = NewProbe<DevProbe>("device callback");
    probe->SetAction([this] { DevCallbackAction(); });
    dev_.probes.push_back(probe);
    dev_.dev->SetCallback(probe);
    dev_.dev->Init(zarn_test::MakeDevInitParameter(dir_.path()));
    dev_.probe = probe;
    dev_.inited = true;
  }

  // One random device call from an application thread.
  void DevOperation() {
    std::lock_guard<std::mutex> lock(dev_.lock);
    if (!dev_.inited) {
      if (dev_.dev != nullptr && random_->Chance(30)) {
        DestroyZarnDevInterface(dev_.dev);
        dev_.dev = nullptr;
        return;
      }
      DevStart();
      return;
    }
    switch (random_->Below(12)) {
      case 0:
        DevStop();
        break;
      case 1:
        DestroyZarnDevInterface(dev_.dev);
        dev_.dev = nullptr;
        dev_.inited = false;
        if (dev_.probe != nullptr) dev_.probe->Removed("DestroyZarnDevInterface");
        break;
      case 2:
      case 3:
        DevCall(kLogin, true, [this] { dev_.dev->StartDevLogin(); });
        break;
      case 4:
        DevCall(kLogout, true, [this] { dev_.dev->Logout(); });
        break;
      case 5: {
        constexpr ZarnDevCancelType kTypes[] = {ZarnDevCancelType_All, ZarnDevCancelType_Login,
                                                ZarnDevCancelType_Logout};
        DevCancel(kTypes[random_->Below(3)]);
        break;
      }
      case 6:
        DevCancelRequest();
        break;
      case 7:
        static_cast<void>(dev_.dev->GetToken());
        static_cast<void>(dev_.dev->GetZarnId());
        static_cast<void>(dev_.dev->GetRealUin());
        static_cast<void>(dev_.dev->GetAccountState());
        break;
      case 8:
        if (random_->Chance(80)) {
          dev_.dev->SetProxyInfo("proxy-bytes");
        } else {
          dev_.dev->InitLog(dir_.path() + "/zarn-random.log", 4);
        }
        break;
      default:
        DevSend();
    }
  }

  // What a device report may do: call back, cancel or stop, when no application thread is in a
  // device call (one thread at a time; and none may wait inside `Uninit` for this report).
  void DevCallbackAction() {
    const ActionCount counted(actions_running_);
    if (!acting_.load() || !random_->Chance(25)) return;
    std::unique_lock<std::mutex> lock(dev_.lock, std::try_to_lock);
    if (!lock.owns_lock() || !dev_.inited || callback_calls_.fetch_sub(1) <= 0) return;
    switch (random_->Below(7)) {
      case 0:
        DevStop();
        break;
      case 1:
        DevCall(kLogin, true, [this] { dev_.dev->StartDevLogin(); });
        break;
      case 2:
        DevCall(kLogout, true, [this] { dev_.dev->Logout(); });
        break;
      case 3:
        DevCancel(random_->Chance(50) ? ZarnDevCancelType_All : ZarnDevCancelType_Login);
        break;
      case 4:
        DevCancelRequest();
        break;
      default:
        DevSend();
    }
  }

  // --- An IM application id ---

  // Runs `call` as a call of `kind` in the ledger of the anchor of its start and of its end.
  // A call made while an anchor is being set goes into its ledger too, though not as one owed a
  // report: it may have reported before the registration. So does one that began before it.
  template <typename Call>
  void ImCall(ImHalf& half, Kind kind, Call call) {
    ImProbe* before = half.anchor.load();
    ImProbe* coming = half.coming.load();
    const std::uint64_t start = Stamp();
    call();
    const std::uint64_t end = Stamp();
    ImProbe* after = half.anchor.load();
    if (before != nullptr) before->Called(kind, start, end, true);
    if (after != nullptr && after != before) after->Called(kind, start, end, false);
    if (coming != nullptr && coming != before && coming != after) {
      coming->Called(kind, start, end, false);
    }
  }

  void ImCancel(ImHalf& half, ZarnImAppInterface* im) {
    struct Type {
      ImCancelType type;
      Kind kind;
    };
    static constexpr Type kTypes[] = {{IM_CANCEL_TYPE_ALL, kKinds},
                                      {IM_CANCEL_TYPE_LOGIN, kLogin},
                                      {IM_CANCEL_TYPE_LOGOUT, kLogout},
                                      {IM_CANCEL_TYPE_GET_IM_TICKET, kTicket},
                                      {IM_CANCEL_TYPE_GET_PUBLIC_ACCOUNT_QRCODE, kQrCode},
                                      {IM_CANCEL_TYPE_CREATE_VOIP_ROOM, kCreateRoom},
                                      {IM_CANCEL_TYPE_HANGUP_VOIP, kHangup},
                                      {IM_CANCEL_TYPE_INVITE_VOIP, kInvite},
                                      {IM_CANCEL_TYPE_UPDATE_NICKNAME, kNickname}};
    const Type& type = kTypes[Pick(std::size(kTypes))];
    ImProbe* anchor = half.anchor.load();
    const std::uint64_t start = Stamp();
    im->Cancel(type.type);
    const std::uint64_t end = Stamp();
    if (anchor != nullptr) anchor->Cancelled(type.kind, start, end);
  }

  // Sends a message with `send`, which returns its client id: owed to the anchor of the call's
  // start, and possibly heard by one set meanwhile.
  template <typename Send>
  void ImSend(ImHalf& half, Send send) {
    ImProbe* before = half.anchor.load();
    ImProbe* coming = half.coming.load();
    const std::string id = send();
    if (id.empty()) return;
    ImProbe* after = half.anchor.load();
    if (before != nullptr) before->Sent(kMessage, id);
    for (ImProbe* maybe : {coming, after}) {
      if (maybe != nullptr && maybe != before) maybe->Sent(kMessage, id, false);
    }
  }

  void RawSent(ImHalf& half, unsigned int taskid, Probe* probe) {
    if (taskid == 0) return;
    {
      std::lock_guard<std::mutex> lock(half.tasks_mutex);
      half.tasks.push_back(taskid);
    }
    if (probe != nullptr) probe->Sent(kTask, std::to_string(taskid));
  }

  void RawCancel(ImHalf& half, const std::function<void(unsigned int)>& cancel) {
    unsigned int taskid = 0;
    {
      std::lock_guard<std::mutex> lock(half.tasks_mutex);
      if (half.tasks.empty()) return;
      taskid = half.tasks[Pick(half.tasks.size())];
    }
    cancel(taskid);
    g_cancels.Cancelled(taskid, Stamp());
  }

  static ImAppRequest RawRequest() {
    ImAppRequest request;
    request.set_cmdid(kRawCmdid);
    request.set_url("/random/raw");
    request.set_body("raw-body");
    return request;
  }

  std::string Alias() { return "alias-" + std::to_string(aliases_.fetch_add(1)); }

  // Every probe registered with the core object or a full facade of `half` is forgotten by an
  // `Uninit` that has returned.
  void ImStopped(ImHalf& half, const char* how) {
    if (ImProbe* anchor = half.anchor.exchange(nullptr)) anchor->Removed(how);
    for (ImProbe* extra : half.extras) extra->Removed(how);
    for (const auto& facade : half.facades) {
      if (facade->full == nullptr) continue;
      for (Probe* probe : facade->probes) probe->Removed(how);
    }
  }

  // The application takes the core object (when it holds none), starts it and sets a new anchor.
  void ImStart(ImHalf& half) {
    // An anchor stays while its object runs; one whose object a report stopped is replaced
    // without being taken for removed, since that stop may return before it is made.
    if (half.anchor.load() != nullptr && half.im->AppAccount() != nullptr) return;
    if (half.im == nullptr) {
      // No holder left: `CreateImAppInterface` registers a new object as `GetImAppInterface` does.
      half.im = half.facades.empty() && random_->Chance(50) ? CreateImAppInterface(half.appid)
                                                            : GetImAppInterface(half.appid);
    }
    // The anchor of a start that a report stopped. That stop forgot it, unless it was set once
    // the stop had forgotten the callbacks (its start refused while the stop ran): then it stays
    // registered and hears the calls of the next start, which the new anchor records. It goes on
    // as a callback set besides the anchor, without a ledger of its own.
    if (ImProbe* replaced = half.anchor.load()) {
      half.fresh[replaced] = false;
      half.extras.push_back(replaced);
    }
    const bool fresh = half.im->AppAccount() == nullptr;
    ImProbe* anchor = NewProbe<ImProbe>(half.appid + " core callback");
    ZarnImAppInterface* im = half.im;
    anchor->SetAction([this, &half, im] { ImCallbackAction(half, im, nullptr); });
    // A facade's callback may call as soon as the start is made.
    half.coming.store(anchor);
    im->Init(dir_.path());
    im->SetCallback(anchor);
    half.fresh[anchor] = fresh;
    half.anchors.push_back(anchor);
    half.anchor.store(anchor);
    half.coming.store(nullptr);
  }

  // The application lets go of the core object: its callbacks go along.
  void ImDestroy(ImHalf& half) {
    if (half.im == nullptr) return;
    DestroyImAppInterface(half.appid);
    half.im = nullptr;
    if (ImProbe* anchor = half.anchor.exchange(nullptr)) anchor->Removed("DestroyImAppInterface");
    for (ImProbe* extra : half.extras) extra->Removed("DestroyImAppInterface");
    half.extras.clear();
    if (half.facades.empty()) ImStopped(half, "the last holder's DestroyImAppInterface");
  }

  void MakeFacade(ImHalf& half) {
    auto facade = std::make_unique<Facade>();
    switch (random_->Below(3)) {
      case 0: {
        facade->full = CreateZarnImInterface(half.appid, kZarnImInterfaceVersion);
        ImProbe* probe = NewProbe<ImProbe>(half.appid + " full facade callback");
        ZarnImInterface* full = facade->full;
        probe->SetAction([this, &half, full] { ImCallbackAction(half, nullptr, full); });
        full->SetCallback(probe);
        facade->probes.push_back(probe);
        break;
      }
      case 1: {
        facade->brief = CreateZarnImBriefInterface(half.appid, kZarnImBriefInterfaceVersion);
        BriefProbe* probe = NewProbe<BriefProbe>(half.appid + " brief facade callback");
        probe->SetAction([this, &half] { ImCallbackAction(half, nullptr, nullptr); });
        facade->brief->SetCallback(probe);
        facade->probes.push_back(probe);
        break;
      }
      default: {
        facade->voip = CreateZarnImVoipInterface(half.appid, kZarnImVoipInterfaceVersion);
        VoipProbe* probe = NewProbe<VoipProbe>(half.appid + " voice-call facade callback");
        probe->SetAction([this, &half] { ImCallbackAction(half, nullptr, nullptr); });
        facade->voip->SetCallback(probe);
        facade->probes.push_back(probe);
      }
    }
    half.facades.push_back(std::move(facade));
  }

  // Releases facade `index`; the last holder's release stops the object.
  void ReleaseFacade(ImHalf& half, std::size_t index) {
    std::unique_ptr<Facade> facade = std::move(half.facades[index]);
    half.facades.erase(half.facades.begin() + static_cast<std::ptrdiff_t>(index));
    if (facade->full != nullptr) DestroyZarnImInterface(facade->full);
    if (facade->brief != nullptr) DestroyZarnImBriefInterface(facade->brief);
    if (facade->voip != nullptr) DestroyZarnImVoipInterface(facade->voip);
    const bool last = half.im == nullptr && half.facades.empty();
    const bool in_report = !app_thread_;
    const char* how =
        last ? (in_report ? "the last holder's release in a report" : "the last holder's release")
             : (in_report ? "the facade's release in a report" : "the facade's release");
    for (Probe* probe : facade->probes) probe->Removed(how);
    if (last) ImStopped(half, how);
  }

  // Sets another callback on a facade, or removes one: the removed or replaced one hears
  // nothing once the call has returned.
  void SwapFacadeCallback(ImHalf& half, Facade& facade) {
    if (facade.full != nullptr) {
      if (random_->Chance(50)) {
        ImProbe* probe = NewProbe<ImProbe>(half.appid + " full facade callback");
        ZarnImInterface* full = facade.full;
        probe->SetAction([this, &half, full] { ImCallbackAction(half, nullptr, full); });
        full->SetCallback(probe);
        facade.probes.push_back(probe);
      } else {
        facade.full->SetCallback(nullptr);
        if (!facade.probes.empty()) facade.probes.back()->Removed("SetCallback(nullptr)");
      }
      return;
    }
    Probe* old = facade.probes.empty() ? nullptr : facade.probes.back();
    const bool remove = random_->Chance(40);
    if (facade.brief != nullptr) {
      BriefProbe* probe = remove ? nullptr : NewProbe<BriefProbe>(half.appid + " brief callback");
      if (probe != nullptr) {
        probe->SetAction([this, &half] { ImCallbackAction(half, nullptr, nullptr); });
      }
      facade.brief->SetCallback(probe);
      facade.probes.assign(probe != nullptr ? 1 : 0, probe);
    } else {
      VoipProbe* probe = remove ? nullptr : NewProbe<VoipProbe>(half.appid + " voip callback");
      if (probe != nullptr) {
        probe->SetAction([this, &half] { ImCallbackAction(half, nullptr, nullptr); });
      }
      facade.voip->SetCallback(probe);
      facade.probes.assign(probe != nullptr ? 1 : 0, probe);
    }
    if (old != nullptr) old->Removed(remove ? "SetCallback(nullptr)" : "SetCallback(another)");
  }

  // Registers another callback on the core object, or removes one (`RemoveCallback`).
  void AddOrRemoveExtra(ImHalf& half) {
    if (!half.extras.empty() && random_->Chance(50)) {
      ImProbe* extra = half.extras.back();
      half.extras.pop_back();
      half.im->RemoveCallback(
          reinterpret_cast<unsigned long>(static_cast<ZarnImAppCallback*>(extra)));
      extra->Removed("RemoveCallback");
      return;
    }
    ImProbe* extra = NewProbe<ImProbe>(half.appid + " extra core callback");
    ZarnImAppInterface* im = half.im;
    extra->SetAction([this, &half, im] { ImCallbackAction(half, im, nullptr); });
    im->SetCallback(extra);
    half.extras.push_back(extra);
  }

  // What changes the holders or the registrations of `half`.
  void ImLifeOperation(ImHalf& half) {
    std::unique_lock<std::shared_mutex> lock(half.lock);
    switch (random_->Below(7)) {
      case 0:
      case 1:
        ImStart(half);
        break;
      case 6:
        if (half.im != nullptr) AddOrRemoveExtra(half);
        break;
      case 2:
        if (random_->Chance(50)) ImDestroy(half);
        break;
      case 3:
        if (half.facades.size() < 4) MakeFacade(half);
        break;
      case 4:
        if (!half.facades.empty()) ReleaseFacade(half, Pick(half.facades.size()));
        break;
      default:
        if (!half.facades.empty()) {
          SwapFacadeCallback(half, *half.facades[Pick(half.facades.size())]);
        }
    }
  }

  // One call through the core object (`im`) or a full facade (`full`), from an application
  // thread or a report: both reach the same operations.
  void ImCoreOperation(ImHalf& half, ZarnImAppInterface* im, ZarnImInterface* full,
                       unsigned int pick) {
    const std::string contact = "c" + std::to_string(1 + random_->Below(3));
    switch (pick) {
      case 0:
        ImCall(half, kLogin, [&] { im ? im->StartImLogin() : full->Login(); });
        break;
      case 1:
        ImCall(half, kLogout, [&] { im ? im->Logout() : full->Logout(); });
        break;
      case 2:
        ImCall(half, kTicket, [&] { im ? im->GetImTicket() : full->GetImTicket(0); });
        break;
      case 3:
        ImCall(half, kQrCode,
               [&] { im ? im->GetImPublicAccountQrcode(1) : full->GetImPublicAccountQrcode(1); });
        break;
      case 4:
        if (im != nullptr) {
          ImCall(half, kCreateRoom, [&] { im->CreateImVoipRoom("binder-x"); });
          break;
        }
        [[fallthrough]];
      case 5:
        if (im != nullptr) {
          ImCall(half, kHangup, [&] { im->HangupImVoip("binder-x", 1, "group-x"); });
          ImCall(half, kInvite, [&] { im->InviteImVoip("group-x", contact); });
          im->JoinImVoipRoom("group-x", contact);
          break;
        }
        [[fallthrough]];
      case 6:
        ImCall(half, kNickname, [&] {
          im ? im->UpdateImNickname("nick-" + contact) : full->UpdateImNickname("nick-" + contact);
        });
        break;
      case 7:
        if (im != nullptr) {
          ImCancel(half, im);
        } else {
          ImProbe* anchor = half.anchor.load();
          const std::uint64_t start = Stamp();
          full->CancelLogin();
          if (anchor != nullptr) anchor->Cancelled(kLogin, start, Stamp());
        }
        break;
      case 8:
        ImSend(half, [&] {
          return im ? im->SendImTextMsg(contact, "text") : full->SendImTextMsg(contact, "text");
        });
        break;
      case 9:
        ImSend(half, [&] {
          return im ? im->SendImIotCmd(contact, "type", "cmd")
                    : full->SendImIotCmd(contact, "type", "cmd");
        });
        break;
      case 10: {
        const std::string alias = Alias();
        im ? im->UpdateContactAlias(contact, alias) : full->UpdateContactAlias(contact, alias);
        break;
      }
      case 11:
        im ? im->DeleteContactByZarnimId(contact) : full->DeleteContactByZarnimId(contact);
        break;
      case 12:
        im ? im->InitImContact() : full->InitImContact();
        break;
      case 13:
        im ? im->StartImSync(3, 7) : full->StartSync();
        break;
      case 14:
        im ? im->AcceptImFriendRequest("asker", random_->Chance(50))
           : full->AcceptImFriendRequest("asker", true);
        break;
      case 15:
        if (im != nullptr) {
          static_cast<void>(im->GetAllImContact());
          static_cast<void>(im->GetContactByZarnimId(contact));
          static_cast<void>(im->GetAllUnVerifyRequests());
          static_cast<void>(im->GetImProfile());
          static_cast<void>(im->GetRealUin());
        } else {
          static_cast<void>(full->GetAllImContact());
          static_cast<void>(full->GetImProfile());
          static_cast<void>(full->GetShowUin());
        }
        break;
      case 16:
        if (im != nullptr) {
          // To the anchor: its ledger expects the answer.
          ImProbe* anchor = half.anchor.load();
          if (anchor != nullptr) RawSent(half, im->SendAppRequest(RawRequest(), anchor), anchor);
        } else {
          RawSent(half, full->SendAppRequest(RawRequest()), nullptr);
        }
        break;
      case 17:
        RawCancel(half, [&](unsigned int taskid) {
          im ? im->CancelAppRequest(taskid) : full->CancelAppRequest(taskid);
        });
        break;
      case 18:
        if (full != nullptr) {
          const unsigned int cmdids[] = {4800, 4801};
          full->SubscribeNotifyCmdids(cmdids, 2);
        } else {
          im->SubscribeNotifyCmdids(reinterpret_cast<unsigned long>(half.anchor.load()),
                                    {4800, 4801});
        }
        break;
      default:
        switch (random_->Below(4)) {
          case 0:
            im ? im->DeleteAllContacts() : full->DeleteAllContacts();
            break;
          case 1:
            // A file that is not there: the upload reports its failure.
            im ? im->UploadImAvatarFile(dir_.path() + "/no-avatar.png")
               : full->UploadImAvatarFile(dir_.path() + "/no-avatar.png");
            break;
          case 2:
            im ? im->SetVoipAppid("voip-random") : full->SetVoipAppid("voip-random");
            break;
          default:
            if (im != nullptr) {
              im->RefreshImAvatar("https://avatar.example.invalid/random.png");
            } else {
              const unsigned int ids[] = {7};
              full->CancelAllAppTask();
              full->UnsubscribeNotifyCmdids(ids, 1);
              full->SubscribeSyncMessageTypes(ids, 1);
              full->UnsubscribeSyncMessageTypes(ids, 1);
            }
        }
    }
  }

  // One random IM call from an application thread.
  void ImOperation(ImHalf& half) {
    if (random_->Chance(12)) return ImLifeOperation(half);
    std::shared_lock<std::shared_mutex> lock(half.lock);
    const unsigned int pick = random_->Below(24);
    if (pick == 20) {
      // `Uninit` of the core object or through a full facade.
      if (half.im != nullptr) {
        half.im->Uninit();
      } else {
        Facade* facade = half.facades.empty() ? nullptr : half.facades.front().get();
        if (facade == nullptr || facade->full == nullptr) return;
        facade->full->Uninit();
      }
      ImStopped(half, "Uninit");
      return;
    }
    if (pick == 21 && !half.facades.empty()) {
      Facade& facade = *half.facades[Pick(half.facades.size())];
      if (facade.brief != nullptr) {
        switch (random_->Below(3)) {
          case 0:
            ImCall(half, kLogin, [&] { facade.brief->Login(); });
            break;
          case 1:
            RawSent(half, facade.brief->SendAppRequest(RawRequest()), nullptr);
            break;
          default:
            RawCancel(half, [&](unsigned int taskid) { facade.brief->CancelAppRequest(taskid); });
        }
        return;
      }
      if (facade.voip != nullptr) {
        switch (random_->Below(3)) {
          case 0:
            ImCall(half, kCreateRoom, [&] { facade.voip->CreateImVoipRoom("binder-y"); });
            break;
          case 1:
            ImCall(half, kHangup, [&] { facade.voip->HangupImVoip("binder-y", 2, "group-y"); });
            break;
          default:
            ImCall(half, kInvite, [&] { facade.voip->InviteImVoip("group-y", "c2"); });
        }
        return;
      }
    }
    ZarnImInterface* full = nullptr;
    for (const auto& facade : half.facades) {
      if (facade->full != nullptr && (half.im == nullptr || random_->Chance(30))) {
        full = facade->full;
      }
    }
    if (full != nullptr) return ImCoreOperation(half, nullptr, full, pick % 20);
    if (half.im != nullptr) ImCoreOperation(half, half.im, nullptr, pick % 20);
  }

  // What an IM report may do: call back through the object it came from (`im` or `full`), stop
  // it, or release a facade of its id when no application thread is in a call of that id.
  void ImCallbackAction(ImHalf& half, ZarnImAppInterface* im, ZarnImInterface* full) {
    const ActionCount counted(actions_running_);
    if (!acting_.load() || !random_->Chance(25) || callback_calls_.fetch_sub(1) <= 0) return;
    const unsigned int pick = random_->Below(10);
    std::unique_lock<std::mutex> stop(half.report_stop, std::defer_lock);
    if (pick <= 2 && !stop.try_lock()) return;
    if (pick < 2) {
      std::unique_lock<std::shared_mutex> lock(half.lock, std::try_to_lock);
      if (lock.owns_lock() && !half.facades.empty()) {
        ReleaseFacade(half, Pick(half.facades.size()));
      }
      return;
    }
    if (im == nullptr && full == nullptr) return;
    if (pick == 2) {
      // A stop from inside a report, also while the application stops the object: no ledger
      // event, since it may return before the stop is made.
      im ? im->Uninit() : full->Uninit();
      return;
    }
    constexpr unsigned int kPicks[] = {0, 1, 2, 3, 7, 8, 10, 12, 15, 17};
    ImCoreOperation(half, im, full, kPicks[Pick(std::size(kPicks))]);
  }

  // --- The round ---

  // Pushes, session and connection events, held replies and time, until `done`.
  void Disturb(const std::atomic<bool>& done) {
    constexpr auto kAll = zarn_network::FakePushFilter::kAll;
    while (!done.load()) {
      const std::string& appid = appids_[Pick(appids_.size())];
      switch (random_->Below(8)) {
        case 0: {
          ZarnIMSDKUinNotifyBody inner;
          inner.set_cmdid(4800);
          inner.set_body("third-body");
          ZarnIMSDKUinNotify notify;
          notify.set_appid(appid);
          notify.set_body(inner.SerializeAsString());
          service().PushNotify(appid, 3490, notify.SerializeAsString());
          break;
        }
        case 1: {
          zarn::MsgIotAppMsg iot;
          iot.set_appid(appid);
          iot.set_appbody("payload");
          zarn::AddMsgCmd command;
          command.set_id(42);
          command.set_msgtype(10004);
          command.set_content(iot.SerializeAsString());
          service().PushSyncMessage(appid, 1, command.SerializeAsString(), kAll);
          break;
        }
        case 2:
          service().AppSessionTimeout(appid);
          break;
        case 3:
          random_->Chance(50) ? service().LonglinkConnected() : service().LonglinkDisconnected();
          break;
        case 4:
          service().ReleaseAllHeld();
          break;
        default:
          clock_.advance(random_->Below(3000));
      }
      std::this_thread::yield();
    }
  }

  // Until everything held, delayed or retried has been answered and reported.
  // Answers at once from now on, and releases and advances time (retries wait on the clock)
  // until every running ledger has heard what it is owed, or a bound is reached.
  void Drain() {
    draining_.store(true);
    for (int i = 0; i < 60 && !Settled(); ++i) {
      service().ReleaseAllHeld();
      clock_.advance(30000);
      ASSERT_TRUE(service().WaitIdle());
      service().WaitUntil([this] { return Settled(); }, std::chrono::milliseconds(20));
    }
  }

  // Calls `visit(probe, complete, running, cancels_wait)` (see Probe::Check) for every ledger of
  // the round; `running_checks` false once the test has stopped every half.
  template <typename Visit>
  void ForEachLedger(bool running_checks, Visit visit) {
    {
      std::lock_guard<std::mutex> lock(dev_.lock);
      for (DevProbe* probe : dev_.probes) {
        visit(*probe, true,
              running_checks && probe == dev_.probe && dev_.inited && !probe->removed(), true);
      }
    }
    for (ImHalf* half : halves_) {
      std::unique_lock<std::shared_mutex> lock(half->lock);
      for (ImProbe* anchor : half->anchors) {
        const bool running = running_checks && anchor == half->anchor.load() &&
                             half->im != nullptr && half->im->AppAccount() != nullptr;
        visit(*anchor, half->fresh[anchor], running, false);
      }
    }
  }

  bool Settled() {
    bool settled = true;
    ForEachLedger(true, [&](const Probe& probe, bool, bool running, bool) {
      if (running && probe.Owes()) settled = false;
    });
    return settled;
  }

  void CheckLedgers(bool running_checks) {
    ForEachLedger(running_checks,
                  [](const Probe& probe, bool complete, bool running, bool cancels_wait) {
                    probe.Check(complete, running, cancels_wait);
                  });
    // Every other callback: heard nothing twice, nothing after a cancel (nor after its removal,
    // checked as it heard it).
    std::lock_guard<std::mutex> lock(probes_mutex_);
    for (const auto& probe : probes_) probe->Check(false, false, false);
  }

  void StopAll() {
    {
      std::lock_guard<std::mutex> lock(dev_.lock);
      if (dev_.dev != nullptr) {
        DestroyZarnDevInterface(dev_.dev);
        dev_.dev = nullptr;
      }
      dev_.inited = false;
      if (dev_.probe != nullptr) dev_.probe->Removed("DestroyZarnDevInterface");
    }
    for (ImHalf* half : halves_) {
      std::unique_lock<std::shared_mutex> lock(half->lock);
      if (half->im != nullptr) half->im->Uninit();
      ImStopped(*half, "Uninit");
      ImDestroy(*half);
      while (!half->facades.empty()) ReleaseFacade(*half, half->facades.size() - 1);
    }
  }

  void Round(unsigned int seed) {
    app_thread_ = true;
    SharedRandom random(seed);
    random_ = &random;
    g_cancels.Clear();
    g_faults.Take();
    const std::size_t ids = 2 + random.Below(2);
    appids_.assign(kAppIds, kAppIds + ids);
    std::vector<std::unique_ptr<ImHalf>> halves;
    halves_.clear();
    for (const std::string& appid : appids_) {
      halves.push_back(std::make_unique<ImHalf>());
      halves.back()->appid = appid;
      halves_.push_back(halves.back().get());
    }
    dev_.probe = nullptr;
    dev_.probes.clear();
    dev_.tasks.clear();
    callback_calls_.store(kCallbackCalls);
    acting_.store(true);
    draining_.store(false);
    service().Reset();
    service().SetRecordBodies(false);
    service().SetTeardownWaits(random.Chance(50));
    ArrangeAnswers();

    // A round that hangs (two reports waiting for each other) ends the process with its seed.
    std::mutex watch_mutex;
    std::condition_variable watch_done;
    bool round_over = false;
    std::thread watchdog([&] {
      std::unique_lock<std::mutex> lock(watch_mutex);
      if (!watch_done.wait_for(lock, kRoundBound, [&] { return round_over; })) {
        std::fprintf(stderr, "ZARN_RANDOM_SEED=%u hangs\n", seed);
        std::abort();
      }
    });

    std::atomic<bool> done{false};
    std::thread disturber([&] { Disturb(done); });
    std::vector<std::thread> threads;
    const int operations = 40 + static_cast<int>(random.Below(60));
    for (int t = 0; t < kAppThreads; ++t) {
      threads.emplace_back([&] {
        app_thread_ = true;
        for (int i = 0; i < operations; ++i) {
          if (random.Chance(25)) {
            DevOperation();
          } else {
            ImOperation(*halves_[Pick(halves_.size())]);
          }
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    done.store(true);
    disturber.join();

    // Reports that call back would keep the service busy: from here on they only listen. One
    // that began to act before may still call: the drain begins once none does, else a call could
    // come after it had found everything answered.
    acting_.store(false);
    EXPECT_TRUE(service().WaitUntil([this] { return actions_running_.load() == 0; }));
    Drain();
    CheckLedgers(true);
    StopAll();
    // Whatever was held, delayed or pushed now finds every half stopped.
    service().ReleaseAllHeld();
    clock_.advance(120000);
    for (const std::string& appid : appids_) {
      service().PushNotify(appid, 3490, "late", zarn_network::FakePushFilter::kAll);
      service().AppSessionTimeout(appid);
    }
    service().LonglinkConnected();
    EXPECT_TRUE(service().WaitIdle());
    CheckLedgers(false);
    for (const std::string& appid : appids_) EXPECT_EQ(service().NetworkCount(appid), 0u) << appid;
    EXPECT_EQ(service().NetworkCount(""), 0u);

    {
      std::lock_guard<std::mutex> lock(watch_mutex);
      round_over = true;
    }
    watch_done.notify_all();
    watchdog.join();
    for (const std::string& fault : g_faults.Take()) ADD_FAILURE() << fault;
    halves_.clear();
    std::lock_guard<std::mutex> lock(probes_mutex_);
    probes_.clear();
  }

  zarn_test::ScopedManualClock clock_;
  zarn_test::TempDir dir_;
  SharedRandom* random_ = nullptr;
  std::vector<std::string> appids_;
  std::vector<ImHalf*> halves_;
  DevHalf dev_;
  static thread_local bool app_thread_;
  std::atomic<bool> acting_{false};
  // The reports' actions running, counted before they look at `acting_`.
  std::atomic<int> actions_running_{0};
  std::atomic<bool> draining_{false};
  std::atomic<int> callback_calls_{0};
  std::atomic<int> aliases_{0};
  std::mutex probes_mutex_;
  std::vector<std::unique_ptr<Probe>> probes_;
};

thread_local bool RandomSequenceTest::app_thread_ = false;

TEST_F(RandomSequenceTest, EveryAcceptedOperationReportsOnceAndNothingAfterItsEnd) {
  const auto first_seed =
      static_cast<unsigned int>(EnvNumber("ZARN_RANDOM_SEED", std::random_device()()));
  const unsigned long seeds = EnvNumber("ZARN_RANDOM_SEEDS", kDefaultSeeds);
  for (unsigned long i = 0; i < seeds; ++i) {
    const unsigned int seed = first_seed + static_cast<unsigned int>(i);
    SCOPED_TRACE("ZARN_RANDOM_SEED=" + std::to_string(seed));
    Round(seed);
    if (HasFailure()) return;
  }
}

}  // namespace
