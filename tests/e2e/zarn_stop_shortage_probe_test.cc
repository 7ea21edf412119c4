// Stops that meet a shortage of memory, as an application meets them: six threads call the IM
// half (login, logout, the contacts' download, avatar, nickname, ticket, QR code, rooms, alias,
// text, cancel) and one the device half (login, logout, requests, cancel), while another stops
// and starts both (`Uninit`, and one stop in five a release: `DestroyImAppInterface` and
// `DestroyZarnDevInterface`) and lets allocations fail in windows around its stops: half of them
// lasting (every allocation fails for 35-155 ms), half partial (every 2nd-10th for 1-50 ms), each
// stop landing inside the window or just after it. What must hold:
//   - no report comes in a later start, nor after the `Uninit` or release that ended the start
//     of its call returned: a report is matched to a call made in its start, or, for a call
//     refused by a stopped half, in that stop or the start after it;
//   - no message or request is reported twice;
//   - once the probe ends, the next start of each half logs in;
//   - under AddressSanitizer nothing is used after it was freed, under ThreadSanitizer no data
//     race (the sanitizers end the process).
// ZARN_STOP_SHORTAGE_SEEDS=N runs N seeds (none by default), each for ZARN_STOP_SHORTAGE_SECONDS
// (3 by default); ZARN_STOP_SHORTAGE_SEED=S starts from seed S. Each seed is printed as it
// begins. Which thread draws which number depends on their timing, so a seed repeats the same
// random choices, not the same interleaving.

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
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
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

constexpr char kProbeAppId[] = "app-shortage";
constexpr unsigned int kProbeEchoCmdid = 2001;
constexpr char kProbeEchoCgi[] = "/device/echo";
constexpr int kImCallers = 6;
// A ceiling for what must come, for the slowest sanitizer on a loaded machine.
constexpr std::chrono::seconds kProbeWait{60};

// The kinds of report the probe holds to its calls.
enum ProbeKind {
  kImLogin,
  kImLogout,
  kImDownload,
  kImAvatar,
  kImNickname,
  kImTicket,
  kImQrCode,
  kImRoom,
  kImAlias,
  kImText,
  kImRaw,
  kDevLogin,
  kDevLogout,
  kDevRequest,
  kProbeKinds
};
constexpr const char* kProbeKindNames[kProbeKinds] = {
    "IM login", "IM logout", "download", "avatar",      "nickname",     "ticket",        "QR code",
    "room",     "alias",     "text",     "raw request", "device login", "device logout", "request"};

// The starts and stops of both halves, numbered: even while a half is started, odd from the
// return of a stop to the next start. One count serves both halves, which stop together.
class Generations {
 public:
  std::uint64_t Now() const { return now_.load(); }
  // As a call returns: the generation then, or the stop's own once a stop has begun. A call
  // that returns after the stop began may have been refused by the stopped half, even before
  // the stopper could count the stop: a thread calls the moment the stopper lets go of the
  // half, and the stopper may not run again for a while.
  std::uint64_t AtReturn() const {
    const bool stopping = stopping_.load();
    return now_.load() + (stopping ? 1 : 0);
  }
  // Before a stop begins; `Next` once it has returned.
  void Stopping() { stopping_.store(true); }
  void Next() {
    now_.fetch_add(1);
    stopping_.store(false);
  }

 private:
  std::atomic<std::uint64_t> now_{1};
  std::atomic<bool> stopping_{false};
};

// Every call and report, by kind, with the generations they met; and what went wrong. Every
// member is the test's own: callers hold a `FixtureCalls`.
class ProbeLedger {
 public:
  explicit ProbeLedger(const Generations& generations) : generations_(generations) {}

  // Before the call: its generation then. `End` after it.
  std::size_t Begin(ProbeKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_[kind].push_back({generations_.Now(), generations_.Now()});
    return calls_[kind].size() - 1;
  }
  void End(ProbeKind kind, std::size_t call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_[kind][call].last = generations_.AtReturn();
  }
  void Report(ProbeKind kind, const std::string& id = std::string()) {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_[kind].push_back(generations_.Now());
    if (!id.empty() && !ids_[kind].insert(id).second) {
      faults_.push_back(std::string(kProbeKindNames[kind]) + " " + id + " reported twice");
    }
  }

  // The faults: reports that no call of their start accounts for, and those seen.
  std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> faults = faults_;
    for (int kind = 0; kind < kProbeKinds; ++kind) {
      std::uint64_t first = 0;
      const std::size_t unaccounted = Unaccounted(calls_[kind], reports_[kind], &first);
      if (unaccounted > 0) {
        std::size_t calls_then = 0;
        for (const Call& call : calls_[kind]) calls_then += call.first == first ? 1 : 0;
        faults.push_back(std::to_string(unaccounted) + " " + kProbeKindNames[kind] +
                         " reports in a later start or after a stop returned, the first in " +
                         (first % 2 == 0 ? "start " : "the stop before start ") +
                         std::to_string((first + 1) / 2) + ", which had " +
                         std::to_string(calls_then) + " calls of the kind");
      }
    }
    return faults;
  }

  unsigned long Reports() {
    std::lock_guard<std::mutex> lock(mutex_);
    unsigned long count = 0;
    for (const auto& reports : reports_) count += reports.size();
    return count;
  }

 private:
  struct Call {
    std::uint64_t first;  // the generation as it began
    std::uint64_t last;   // and as it returned (see `Generations::AtReturn`)
  };

  // A call accounts for one report at most, made in a generation from its first to its last,
  // or, when it returned in a stop, the start after it too. Earliest deadline first gives the
  // largest matching.
  // `first`: the generation of the first report unaccounted for.
  static std::size_t Unaccounted(const std::vector<Call>& calls, std::vector<std::uint64_t> reports,
                                 std::uint64_t* first) {
    std::multimap<std::uint64_t, std::uint64_t> windows;  // first -> last allowed
    for (const Call& call : calls) {
      windows.emplace(call.first, call.last + (call.last % 2));
    }
    std::sort(reports.begin(), reports.end());
    std::multiset<std::uint64_t> open;
    auto next = windows.begin();
    std::size_t unaccounted = 0;
    for (std::uint64_t at : reports) {
      for (; next != windows.end() && next->first <= at; ++next) open.insert(next->second);
      while (!open.empty() && *open.begin() < at) open.erase(open.begin());
      if (open.empty()) {
        if (unaccounted++ == 0) *first = at;
      } else {
        open.erase(open.begin());
      }
    }
    return unaccounted;
  }

  const Generations& generations_;
  std::mutex mutex_;
  std::vector<Call> calls_[kProbeKinds];
  std::vector<std::uint64_t> reports_[kProbeKinds];
  std::set<std::string> ids_[kProbeKinds];
  std::vector<std::string> faults_;
};

// The last login report of a half, for the test that waits for the next start's.
class LoginWaiter {
 public:
  void Heard(int code) {
    const FixtureCalls own;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = code;
    cond_.notify_all();
  }
  // Waits for a login report after `Forget`; true when it came with 0.
  bool LoggedIn() {
    const FixtureCalls own;
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, kProbeWait, [this] { return last_ == 0; });
  }
  void Forget() {
    const FixtureCalls own;
    std::lock_guard<std::mutex> lock(mutex_);
    last_ = -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  int last_ = -1;
};

// The IM half's callback: each report goes to the ledger, and a login's to the waiting test.
class ProbeImCallback : public ZarnImAppCallback, public LoginWaiter {
 public:
  explicit ProbeImCallback(ProbeLedger* ledger) : ledger_(ledger) {}

  void OnImLoginComplete(int error) override {
    Heard(kImLogin);
    LoginWaiter::Heard(error);
  }
  void OnLogoutComplete(int) override { Heard(kImLogout); }
  void OnInitContactsComplete(int) override { Heard(kImDownload); }
  void OnAvatarUpdate(int, const std::string&) override { Heard(kImAvatar); }
  void OnNicknameUpdate(int, const std::string&) override { Heard(kImNickname); }
  void OnGetThingTicket(int, const std::string&, unsigned int) override { Heard(kImTicket); }
  void OnGetPublicAccountQrCode(int, const std::string&, unsigned int) override {
    Heard(kImQrCode);
  }
  void OnCreateImVoipRoom(int, unsigned long, const std::string&) override { Heard(kImRoom); }
  void OnUpdateContactAlias(int, const std::string&, const std::string&) override {
    Heard(kImAlias);
  }
  void OnSendMsgResult(int, const std::string& id) override { Heard(kImText, id); }
  void OnReceiveAppResponse(unsigned int taskid, int, const ImAppResponse*) override {
    Heard(kImRaw, std::to_string(taskid));
  }

 private:
  void Heard(ProbeKind kind, const std::string& id = std::string()) {
    const FixtureCalls own;
    ledger_->Report(kind, id);
  }

  ProbeLedger* const ledger_;
};

class ProbeDevCallback : public ZarnDevCallback, public LoginWaiter {
 public:
  explicit ProbeDevCallback(ProbeLedger* ledger) : ledger_(ledger) {}

  void OnLonglinkStateChanged(int) override {}
  void OnReceiveDevResponse(unsigned int taskid, int, const ZarnDevResponse*) override {
    const FixtureCalls own;
    ledger_->Report(kDevRequest, std::to_string(taskid));
  }
  void OnDevLoginComplete(int code) override {
    {
      const FixtureCalls own;
      ledger_->Report(kDevLogin);
    }
    Heard(code);
  }
  void OnDevLogoutComplete(int) override {
    const FixtureCalls own;
    ledger_->Report(kDevLogout);
  }

 private:
  ProbeLedger* const ledger_;
};

// One seed: the halves, their callers, the stopper and what they saw.
class ShortageRound {
 public:
  ShortageRound(unsigned long seed, std::chrono::milliseconds length, const std::string& dir)
      : seed_(seed),
        length_(length),
        dir_(dir),
        // Whatever is registered with the library outlives the round: a report may still run.
        ledger_(new ProbeLedger(generations_)),
        im_callback_(new ProbeImCallback(ledger_)),
        dev_callback_(new ProbeDevCallback(ledger_)) {}

  // Runs the round; the faults found.
  std::vector<std::string> Run() {
    const FixtureCalls own;
    // Said first: a sanitizer ends the process without the test's trace.
    std::printf("seed %lu (ZARN_STOP_SHORTAGE_SEED=%lu repeats it)\n", seed_, seed_);
    std::fflush(stdout);
    Start();
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kImCallers; ++i) {
      threads.emplace_back([this, i, &done] { CallIm(seed_ * 31 + i, done); });
    }
    threads.emplace_back([this, &done] { CallDev(seed_ * 31 + kImCallers, done); });
    StopAndStart(done);
    for (std::thread& thread : threads) thread.join();
    SysFault::Disarm();

    std::vector<std::string> faults;
    // The next start logs in, on both halves.
    Stop(kUninit);
    Start();
    im_callback_->Forget();
    dev_callback_->Forget();
    Called(kImLogin, [this] { im_->StartImLogin(); });
    Called(kDevLogin, [this] { dev_->StartDevLogin(); });
    if (!im_callback_->LoggedIn()) faults.push_back("the next start's IM login did not end in 0");
    if (!dev_callback_->LoggedIn()) {
      faults.push_back("the next start's device login did not end in 0");
    }
    Stop(kRelease);
    for (std::string& fault : ledger_->Faults()) faults.push_back(std::move(fault));
    std::printf(
        "seed %lu: %lu stops, %lu of them in a window, %lu windows that failed allocations, "
        "%lu calls, %lu reports\n",
        seed_, stops_, stops_in_window_, windows_met_, calls_.load(), ledger_->Reports());
    return faults;
  }

 private:
  enum StopKind { kUninit, kReleaseAndGetAgain, kRelease };

  // Both halves started, their callbacks set.
  void Start() {
    std::unique_lock<std::shared_mutex> lock(objects_);
    const std::lock_guard<std::mutex> device(device_calls_);
    generations_.Next();
    if (im_ == nullptr) Get();
    const LibraryCalls library;
    dev_->SetCallback(dev_callback_);
    dev_->Init(zarn_test::MakeDevInitParameter(dir_));
    im_->Init(dir_);
    im_->SetCallback(im_callback_);
  }

  // The objects, as the test's own calls: a shortage of the round's does not leave it without.
  void Get() {
    im_ = GetImAppInterface(kProbeAppId);
    dev_ = GetZarnDevInterface();
    ASSERT_NE(im_, nullptr);
    ASSERT_NE(dev_, nullptr);
  }

  // Both halves stopped, or released (and got again, not started, for the calls that follow).
  void Stop(StopKind kind) {
    generations_.Stopping();
    if (kind == kUninit) {
      std::shared_lock<std::shared_mutex> shared(objects_);
      const LibraryCalls library;
      im_->Uninit();
      const std::lock_guard<std::mutex> device(device_calls_);
      dev_->Uninit();
    } else {
      // A release does not race the application's calls of the object it lets go.
      std::unique_lock<std::shared_mutex> lock(objects_);
      const std::lock_guard<std::mutex> device(device_calls_);
      {
        const LibraryCalls library;
        DestroyImAppInterface(kProbeAppId);
        DestroyZarnDevInterface(dev_);
      }
      im_ = nullptr;
      dev_ = nullptr;
      if (kind == kReleaseAndGetAgain) Get();
    }
    generations_.Next();
  }

  // Opens windows and stops inside or just after them, starting again after each stop.
  void StopAndStart(std::atomic<bool>& done) {
    std::mt19937_64 random(seed_);
    const auto end = std::chrono::steady_clock::now() + length_;
    const auto pick = [&random](unsigned long low, unsigned long high) {
      return std::uniform_int_distribution<unsigned long>(low, high)(random);
    };
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 60)));
      const bool lasting = pick(0, 1) == 0;
      const std::chrono::milliseconds span(lasting ? pick(35, 155) : pick(1, 50));
      const bool inside = pick(0, 1) == 0;
      const auto opened = std::chrono::steady_clock::now();
      SysFault::ArmWindow(SysCall::kAlloc, 1, span, lasting ? 1 : pick(2, 10));
      if (inside) {
        std::this_thread::sleep_for(span * pick(0, 80) / 100);
      } else {
        std::this_thread::sleep_until(opened + span + std::chrono::milliseconds(pick(0, 5)));
      }
      stops_in_window_ += SysFault::WindowOpen() ? 1 : 0;
      ++stops_;
      Stop(pick(0, 4) == 0 ? kReleaseAndGetAgain : kUninit);
      SysFault::Disarm();
      windows_met_ += SysFault::Met() ? 1 : 0;
      Start();
    }
    done.store(true);
  }

  template <typename Call>
  void Called(ProbeKind kind, Call call) {
    const std::size_t index = ledger_->Begin(kind);
    {
      std::shared_lock<std::shared_mutex> lock(objects_);
      std::unique_lock<std::mutex> device(device_calls_, std::defer_lock);
      if (kind >= kDevLogin) device.lock();
      const LibraryCalls library;
      call();
    }
    ledger_->End(kind, index);
    calls_.fetch_add(1);
  }

  // The arguments are made before each call, as the test's own: only the library's calls meet the
  // shortage.
  void CallIm(unsigned long seed, const std::atomic<bool>& done) {
    const FixtureCalls own;
    std::mt19937_64 random(seed);
    const std::string avatar = "https://avatar.example/shortage";
    const std::string binder = "binder";
    const std::string contact = "c1";
    ImAppRequest request;
    request.set_cmdid(4401);
    constexpr ImCancelType kCancels[] = {IM_CANCEL_TYPE_ALL, IM_CANCEL_TYPE_LOGIN,
                                         IM_CANCEL_TYPE_REFRESH_AVATAR,
                                         IM_CANCEL_TYPE_UPDATE_NICKNAME};
    unsigned long serial = 0;
    while (!done.load()) {
      const std::string text = std::to_string(seed) + "-" + std::to_string(++serial);
      switch (random() % 12) {
        case 0:
          Called(kImLogin, [this] { im_->StartImLogin(); });
          break;
        case 1:
          Called(kImLogout, [this] { im_->Logout(); });
          break;
        case 2:
          Called(kImDownload, [this] { im_->InitImContact(); });
          break;
        case 3:
          Called(kImAvatar, [&] { im_->RefreshImAvatar(avatar); });
          break;
        case 4:
          Called(kImNickname, [&] { im_->UpdateImNickname(text); });
          break;
        case 5:
          Called(kImTicket, [this] { im_->GetImTicket(); });
          break;
        case 6:
          Called(kImQrCode, [this] { im_->GetImPublicAccountQrcode(1); });
          break;
        case 7:
          Called(kImRoom, [&] { im_->CreateImVoipRoom(binder); });
          break;
        case 8:
          Called(kImAlias, [&] { im_->UpdateContactAlias(contact, text); });
          break;
        case 9:
          Called(kImText, [&] { im_->SendImTextMsg(contact, text); });
          break;
        case 10:
          Called(kImRaw, [&] { im_->SendAppRequest(request, nullptr); });
          break;
        default: {
          const ImCancelType cancel = kCancels[random() % 4];
          std::shared_lock<std::shared_mutex> lock(objects_);
          const LibraryCalls library;
          im_->Cancel(cancel);
          break;
        }
      }
    }
  }

  void CallDev(unsigned long seed, const std::atomic<bool>& done) {
    const FixtureCalls own;
    std::mt19937_64 random(seed);
    ZarnDevRequest echo;
    echo.set_cmdid(kProbeEchoCmdid);
    echo.set_url(kProbeEchoCgi);
    echo.set_body("ping");
    while (!done.load()) {
      switch (random() % 4) {
        case 0:
          Called(kDevLogin, [this] { dev_->StartDevLogin(); });
          break;
        case 1:
          Called(kDevLogout, [this] { dev_->Logout(); });
          break;
        case 2:
          Called(kDevRequest, [this, &echo] { dev_->SendDevRequest(echo); });
          break;
        default: {
          std::shared_lock<std::shared_mutex> lock(objects_);
          const std::lock_guard<std::mutex> device(device_calls_);
          const LibraryCalls library;
          dev_->Cancel(ZarnDevCancelType_All);
          break;
        }
      }
    }
  }

  const unsigned long seed_;
  const std::chrono::milliseconds length_;
  const std::string dir_;
  Generations generations_;
  ProbeLedger* const ledger_;
  ProbeImCallback* const im_callback_;
  ProbeDevCallback* const dev_callback_;
  // Held shared by a call, exclusive by a release and a start.
  std::shared_mutex objects_;
  // The device half's operations are called from one application thread at a time: its stops
  // and starts as well as the calls of its caller hold this.
  std::mutex device_calls_;
  ZarnImAppInterface* im_ = nullptr;
  ZarnDevInterface* dev_ = nullptr;
  std::atomic<unsigned long> calls_{0};
  unsigned long stops_ = 0;
  unsigned long stops_in_window_ = 0;
  unsigned long windows_met_ = 0;
};

void ArrangeProbeAnswers(FakeService& service) {
  service.Reset();
  service.AnswerCmdid(kProbeAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967301UL, "im-shortage")));
  service.AnswerCmdid(kProbeAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Shortage")));
  service.AnswerCmdid(kProbeAppId, zarn_test::kImInitCmdid,
                      FakeReply::Response(zarn_test::ImInitPage(
                          {zarn_test::ImContactCmd("c1", "nick-c1")}, "cur", "max")));
  service.AnswerCmdid(kProbeAppId, zarn_test::kImTicketCmdid,
                      FakeReply::Response(zarn_test::ImTicketReply()));
  service.AnswerCmdid(kProbeAppId, zarn_test::kImQrcodeCmdid,
                      FakeReply::Response(zarn_test::ImQrcodeReply("qr-image")));
  service.AnswerOthers(kProbeAppId,
                       [](const zarn_network::FakeRequest&) { return FakeReply::Response(""); });
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid :
       {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
  service.AnswerCmdid("", zarn_test::kLogoutCmdid, FakeReply::Response(zarn_test::LogoutReply(0)));
  service.AnswerCgi("", kProbeEchoCgi,
                    [](const zarn_network::FakeRequest&) { return FakeReply::Response("echo"); });
}

TEST(StopShortageProbeTest, StopsInAShortageReportNothingLateOrTwiceAndTheNextStartLogsIn) {
  FakeService& service = FakeService::Instance();
  const unsigned long seeds = zarn_test::EnvNumber("ZARN_STOP_SHORTAGE_SEEDS", 0);
  if (seeds == 0) GTEST_SKIP() << "set ZARN_STOP_SHORTAGE_SEEDS=N to run N seeds";
  // The avatar's empty answers, which protobuf says it cannot parse hundreds of times a second.
  google::protobuf::SetLogHandler(nullptr);
  const std::chrono::seconds length(zarn_test::EnvNumber("ZARN_STOP_SHORTAGE_SECONDS", 3));
  const unsigned long first =
      zarn_test::EnvNumber("ZARN_STOP_SHORTAGE_SEED", std::random_device{}());
  for (unsigned long seed = first; seed < first + seeds; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (ZARN_STOP_SHORTAGE_SEED repeats it)");
    ArrangeProbeAnswers(service);
    const zarn_test::TempDir dir;
    // Kept to the end of the process: the library may still reach the round's callbacks.
    static auto* const kept = new std::vector<std::unique_ptr<ShortageRound>>;
    kept->push_back(std::make_unique<ShortageRound>(seed, length, dir.path()));
    ShortageRound* round = kept->back().get();
    const std::vector<std::string> faults = round->Run();
    for (const std::string& fault : faults) ADD_FAILURE() << fault;
    ASSERT_TRUE(service.WaitIdle());
    if (!faults.empty()) break;
  }
}

}  // namespace
