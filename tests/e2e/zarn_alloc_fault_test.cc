// Allocation failures under the exports of both halves: the k-th allocation that libzarn and the
// libraries under it make inside an export fails, once (tests/support/sys_fault.h). No exception
// leaves the export, which fails as it is documented to; a start that fails so undoes what it did,
// and the next start of that half logs in. The starts run each point in a child process of its
// own, since the loopers that a process starts stay for the process. ZARN_ALLOC_FAULT=whole runs
// every point; otherwise a sample runs (the first points, then every 50th).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_window.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/im_callback_recorder.h"
#include "tests/support/im_replies.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "vexo/logger.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_im_interface/zarn_im_brief_interface.h"
#include "zarn_im_interface/zarn_im_interface.h"
#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarn_network/fake_service.h"
#include "zarn_network/zarn_app_interface.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeService;
using zarn_test::DevEvent;
using zarn_test::FixtureCalls;
using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

constexpr char kAppId[] = "app-alloc";
constexpr char kOtherAppId[] = "app-alloc-other";
constexpr int kDevNoMemory = -309;
constexpr int kImNoMemory = -421;
constexpr int kImNotStored = -414;
// The first points run in full, those after them one in `kStride`, unless the whole run is asked
// for.
constexpr unsigned long kFirstPoints = 40;
constexpr unsigned long kStride = 50;
// The last allocations of an operation that run in the sample all the same.
constexpr unsigned long kWholeEnd = 400;
// How often an operation's points run.
constexpr int kRounds = 3;
// A child that hangs (a login that never reports waits only so long) is ended.
constexpr unsigned int kChildSeconds = 60;

bool WholeRun() {
  const char* value = std::getenv("ZARN_ALLOC_FAULT");
  return value != nullptr && std::string(value) == "whole";
}

bool InSample(unsigned long k) { return WholeRun() || k <= kFirstPoints || k % kStride == 0; }

// What one point found.
enum Outcome : int {
  kFine = 0,              // the export failed or went through as documented
  kPastTheEnd = 10,       // fine, and the export made fewer than k allocations
  kThrown = 20,           // an exception left an export
  kNoLogin = 21,          // the next start's login did not report
  kLoginFailed = 22,      // it reported a failure
  kLeftOver = 23,         // a start that failed left its network object or library started
  kLeftOpen = 24,         // a start that failed, and its stop, left a descriptor open
  kNewIdentity = 25,      // a start that failed changed the stored device id
  kNotLogged = 26,        // the next InitLog's file got no line
  kReportAfterStop = 27,  // a report of the stopped start came after its stop
  kLoginNotOnce = 28      // the next start's login (the download) reported other than once
};

const char* Describe(int outcome) {
  switch (outcome) {
    case kThrown:
      return "an exception left the export";
    case kNoLogin:
      return "the next start's login did not report";
    case kLoginFailed:
      return "the next start's login failed";
    case kLeftOver:
      return "the failed start left its network object or the library started";
    case kLeftOpen:
      return "the failed start and its stop left a descriptor open";
    case kNewIdentity:
      return "the failed start changed the stored device id";
    case kNotLogged:
      return "the log set up again after the stop got no line";
    case kReportAfterStop:
      return "a report of the stopped start came after its stop";
    case kLoginNotOnce:
      return "the next start's login, or the download, did not report once";
    default:
      return "the child ended abnormally";
  }
}

// Whether the boundary logged that `Init` stopped on the failed allocation.
bool InitFailed(const zarn_test::CaptureAppender& capture) {
  for (const zarn_test::CapturedLine& line : capture.linesContaining("out of memory")) {
    if (line.function == "Init") return true;
  }
  return false;
}

// Runs `point` in a child process and returns its outcome; a child that does not exit normally
// gives -1.
int InChild(const std::function<int()>& point) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(kChildSeconds);
    ::_exit(point());
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs the points k = 1, 2, ... of a start in children until one makes fewer allocations than k,
// and expects each to be fine.
void SweepStart(const std::function<int(unsigned long)>& point) {
  unsigned long ran = 0;
  for (unsigned long k = 1;; ++k) {
    if (!InSample(k)) continue;
    const int outcome = InChild([&] { return point(k); });
    ++ran;
    if (outcome == kPastTheEnd) break;
    EXPECT_EQ(outcome, kFine) << "allocation " << k << ": " << Describe(outcome);
    ASSERT_LT(k, 100000u) << "the start never ran out of allocations to fail";
  }
  EXPECT_GT(ran, 1u);
}

void AnswerDeviceLogin(FakeService& service) {
  const zarn_test::LoginReplyParts parts = zarn_test::SampleLoginParts();
  for (unsigned int cmdid :
       {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(zarn_test::LoginReply(cmdid, 0, &parts)));
  }
}

void AnswerImLogin(FakeService& service, const std::string& appid) {
  service.AnswerCmdid(appid, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967303UL, "im-alloc")));
  service.AnswerCmdid(appid, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Alloc")));
}

// The device's callbacks, recorded as the test's own allocations: a report that could not be
// recorded would look like one that never came.
class DevReports : public zarn_test::DevCallbackRecorder {
 public:
  void OnLonglinkStateChanged(int connected) override {
    const FixtureCalls own;
    DevCallbackRecorder::OnLonglinkStateChanged(connected);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    const FixtureCalls own;
    DevCallbackRecorder::OnReceiveDevResponse(taskid, errcode, response);
  }
  void OnDevLoginComplete(int code) override {
    const FixtureCalls own;
    DevCallbackRecorder::OnDevLoginComplete(code);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!hold_) return;
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    held_ = false;
  }

  // The next login report, once recorded, keeps the device looper until `Release`, so that work
  // posted meanwhile runs after it; returns once it does.
  bool HoldNextLogin(ZarnDevInterface* dev) {
    std::unique_lock<std::mutex> lock(mutex_);
    hold_ = true;
    lock.unlock();
    dev->StartDevLogin();
    lock.lock();
    return changed_.wait_for(lock, zarn_test::EventLog<DevEvent>::kWait, [this] { return held_; });
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void OnDevLogoutComplete(int code) override {
    const FixtureCalls own;
    DevCallbackRecorder::OnDevLogoutComplete(code);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool hold_ = false;
  bool held_ = false;
};

// The IM reports the rows wait for, likewise.
class ImReports : public ZarnImCallback, public zarn_test::ImEventLog {
 public:
  void OnImLoginComplete(int error) override {
    const FixtureCalls own;
    Add("login", error);
  }
  void OnInitContactsComplete(int error) override {
    const FixtureCalls own;
    Add("init", error);
  }
  void OnSendMsgResult(int error, const std::string& client_msgid) override {
    const FixtureCalls own;
    Add("text", error, client_msgid);
  }
  void OnNicknameUpdate(int error, const std::string& nickname) override {
    const FixtureCalls own;
    Add("nickname", error, nickname);
  }
  void OnUpdateContactAlias(int error, const std::string&, const std::string& alias) override {
    const FixtureCalls own;
    Add("alias", error, alias);
  }
};

// One start of an IM id whose k-th allocation fails, then a stop and a clean start that logs in.
int ImStartPoint(unsigned long k) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  AnswerImLogin(service, kAppId);
  const zarn_test::TempDir dir;
  ImReports logins;
  ZarnImAppInterface* im = nullptr;
  {
    const LibraryCalls library;
    GetZarnAppInterface();
    im = GetImAppInterface(kAppId);
  }
  const zarn_test::CaptureAppender capture(4);
  SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
  try {
    const LibraryCalls library;
    im->Init(dir.path());
  } catch (...) {
    SysFault::Disarm();
    return kThrown;
  }
  SysFault::Disarm();
  const bool met = SysFault::Met();
  if (InitFailed(capture) && service.NetworkCount(kAppId) != 0) return kLeftOver;
  {
    const LibraryCalls library;
    im->Uninit();
    im->Init(dir.path());
    im->SetCallback(&logins);
    im->StartImLogin();
  }
  if (!logins.WaitFor("login")) return kNoLogin;
  if (logins.Events()[0].code != 0) return kLoginFailed;
  {
    const LibraryCalls library;
    im->Uninit();
    DestroyImAppInterface(kAppId);
  }
  return met ? kFine : kPastTheEnd;
}

// The device id stored below `dir`, from its account file; "" when there is none.
std::string StoredDeviceId(const std::string& dir) {
  const FixtureCalls own;
  constexpr char kKey[] = "kZarnDevKeyDeviceId=";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "dev_account.ini") continue;
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      if (line.rfind(kKey, 0) == 0) return line.substr(sizeof kKey - 1);
    }
  }
  return "";
}

std::size_t OpenDescriptors() {
  const FixtureCalls own;
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A device start whose k-th allocation fails, then a stop and a clean start that logs in; with
// `again`, a second start, on a work directory with a stored account. The failed start and its
// stop leave no descriptor (the lock file, the account file) open, and the stored device id as
// it was: an account that could not be read for lack of memory is not one to start afresh.
int DeviceStartPoint(unsigned long k, bool again) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  AnswerDeviceLogin(service);
  const zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  DevReports recorder;
  ZarnDevInterface* dev = nullptr;
  {
    const LibraryCalls library;
    // The network library's application object is not ours: it is made before the count.
    GetZarnAppInterface();
    dev = GetZarnDevInterface();
    dev->SetCallback(&recorder);
    if (again) {
      dev->Init(param);
      dev->Uninit();
    }
  }
  const std::string device_id = StoredDeviceId(dir.path());
  const zarn_test::CaptureAppender capture(4);
  // Counted with what the test itself keeps open (the capture's log dump).
  const std::size_t descriptors = OpenDescriptors();
  SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
  try {
    const LibraryCalls library;
    dev->Init(param);
  } catch (...) {
    SysFault::Disarm();
    return kThrown;
  }
  SysFault::Disarm();
  const bool met = SysFault::Met();
  using Op = zarn_network::FakeCall::Op;
  if (InitFailed(capture) &&
      (service.NetworkCount("") != 0 ||
       service.Calls(Op::kAppInit).size() > service.Calls(Op::kAppUninit).size())) {
    return kLeftOver;
  }
  {
    const LibraryCalls library;
    dev->Uninit();
  }
  if (OpenDescriptors() != descriptors) return kLeftOpen;
  if (again && (device_id.empty() || StoredDeviceId(dir.path()) != device_id)) {
    return kNewIdentity;
  }
  {
    const LibraryCalls library;
    dev->Init(param);
    dev->StartDevLogin();
  }
  if (!recorder.WaitFor(DevEvent::Kind::kLogin)) return kNoLogin;
  if (recorder.Events(DevEvent::Kind::kLogin)[0].code != 0) return kLoginFailed;
  {
    const LibraryCalls library;
    dev->Uninit();
    DestroyZarnDevInterface(dev);
  }
  return met ? kFine : kPastTheEnd;
}

// Whatever allocation of a device start fails, nothing is thrown out of it and the next start
// logs in: the count of started objects, the library, the looper and the account are undone.
TEST(AllocFaultStartTest, ADeviceStartFailingAtAnyAllocationLeavesTheNextStartWhole) {
  SweepStart([](unsigned long k) { return DeviceStartPoint(k, /*again=*/false); });
}

// The same for a start that finds the device's account stored, which it must neither lose nor
// keep open.
TEST(AllocFaultStartTest, ADeviceRestartFailingAtAnyAllocationKeepsTheDeviceAndClosesAll) {
  SweepStart([](unsigned long k) { return DeviceStartPoint(k, /*again=*/true); });
}

// A logged-in device with logging set up, stopped while every allocation fails from the k-th of
// the stop on, then set up, started and logged in again: the stop returns, and the log set up
// again gets its lines. A logger whose reset failed half way crashed at the next line.
int DeviceStopInWindowPoint(unsigned long k) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  AnswerDeviceLogin(service);
  const zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  const std::string first_log = dir.path() + "/first.log";
  const std::string next_log = dir.path() + "/next.log";
  DevReports recorder;
  ZarnDevInterface* dev = nullptr;
  {
    const LibraryCalls library;
    GetZarnAppInterface();
    dev = GetZarnDevInterface();
    dev->SetCallback(&recorder);
    dev->InitLog(first_log, vexo::kLogDetail);
    dev->Init(param);
    dev->StartDevLogin();
  }
  if (!recorder.WaitFor(DevEvent::Kind::kLogin)) return kNoLogin;
  SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/true);
  try {
    const LibraryCalls library;
    dev->Uninit();
  } catch (...) {
    SysFault::Disarm();
    return kThrown;
  }
  SysFault::Disarm();
  const bool met = SysFault::Met();
  {
    const LibraryCalls library;
    dev->InitLog(next_log, vexo::kLogDetail);
    dev->Init(param);
    dev->StartDevLogin();
  }
  if (!recorder.WaitFor(DevEvent::Kind::kLogin, 2)) return kNoLogin;
  if (recorder.Events(DevEvent::Kind::kLogin)[1].code != 0) return kLoginFailed;
  {
    const LibraryCalls library;
    dev->Uninit();
    DestroyZarnDevInterface(dev);
  }
  if (std::filesystem::file_size(next_log) == 0) return kNotLogged;
  return met ? kFine : kPastTheEnd;
}

TEST(AllocFaultStopTest, ADeviceStopInAWindowLeavesLoggingAndTheNextStartWorking) {
  SweepStart(DeviceStopInWindowPoint);
}

// The same for an IM id: its loopers' count, network object, database and account.
TEST(AllocFaultStartTest, AnImStartFailingAtAnyAllocationLeavesTheNextStartWhole) {
  SweepStart(ImStartPoint);
}

// Runs `stop` with its k-th allocation failing, and with `lasting` every one after it too; `met`
// tells whether it made k allocations. False when an exception left it.
bool StopInShortage(const std::function<void()>& stop, unsigned long k, bool lasting, bool* met) {
  SysFault::Arm(SysCall::kAlloc, k, lasting);
  try {
    const LibraryCalls library;
    stop();
  } catch (...) {
    SysFault::Disarm();
    return false;
  }
  SysFault::Disarm();
  *met = SysFault::Met();
  return true;
}

// A device whose login failed and waits for its retry, stopped with the k-th allocation of the
// stop failing (and, `lasting`, every one after it), then started again without a login: once the
// retry is due and a session time-out has come, no login request went out and nothing reported;
// then its own login reports once. A stop that could not end the login manager's run left the
// retry to log in on the freed account and adapter, and to report into the next start.
int DeviceStopWithLoginRetryPoint(unsigned long k, bool lasting) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  zarn_test::ScopedManualClock clock;
  for (unsigned int cmdid :
       {zarn_test::kBindIotCmdid, zarn_test::kAutoAuthCmdid, zarn_test::kManualAuthCmdid}) {
    // Refuses what the device logged in with: a manual login follows after a second.
    service.AnswerCmdid("", cmdid, FakeReply::Error(-13));
  }
  const zarn_test::TempDir dir;
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir.path());
  DevReports recorder;
  ZarnDevInterface* dev = nullptr;
  const zarn_test::CaptureAppender capture(0);
  {
    const LibraryCalls library;
    GetZarnAppInterface();
    dev = GetZarnDevInterface();
    dev->SetCallback(&recorder);
    dev->Init(param);
    dev->StartDevLogin();
  }
  if (!service.WaitUntil([&] { return capture.contains("__onAuthFail(-13)"); })) return kNoLogin;
  bool met = false;
  if (!StopInShortage([dev] { dev->Uninit(); }, k, lasting, &met)) return kThrown;
  AnswerDeviceLogin(service);
  {
    const LibraryCalls library;
    dev->Init(param);
  }
  clock.advance(10000);
  service.SessionTimeout("");
  service.WaitIdle();
  if (!recorder.Events(DevEvent::Kind::kLogin).empty() || service.Requests().size() != 1) {
    return kReportAfterStop;
  }
  {
    const LibraryCalls library;
    dev->StartDevLogin();
  }
  if (!recorder.WaitFor(DevEvent::Kind::kLogin)) return kNoLogin;
  service.WaitIdle();
  const std::vector<DevEvent> logins = recorder.Events(DevEvent::Kind::kLogin);
  if (logins.size() != 1 || logins[0].code != 0) return kLoginNotOnce;
  {
    const LibraryCalls library;
    dev->Uninit();
    DestroyZarnDevInterface(dev);
  }
  return met ? kFine : kPastTheEnd;
}

// The IM object of kAppId, started on `dir` with `callback` registered.
ZarnImAppInterface* StartedIm(const std::string& dir, ZarnImAppCallback* callback) {
  const LibraryCalls library;
  GetZarnAppInterface();
  ZarnImAppInterface* im = GetImAppInterface(kAppId);
  im->Init(dir);
  im->SetCallback(callback);
  return im;
}

// The IM reports that a stopped start's work in flight could still make.
class ImStopReports : public ImReports {
 public:
  void OnAvatarUpdate(int error, const std::string& url) override {
    const FixtureCalls own;
    Add("avatar", error, url);
  }
  void OnReceiveAppResponse(unsigned int, int error, const ImAppResponse*) override {
    const FixtureCalls own;
    Add("raw", error);
  }
};

// The next start of a stopped IM id, started and heard by `reports`, logs in and reports that
// once; then it stops for good. `met`: whether the stop made the allocation that failed.
int NextImStartLogsIn(ZarnImAppInterface* im, ImStopReports& reports, bool met) {
  {
    const LibraryCalls library;
    im->StartImLogin();
  }
  if (!reports.WaitFor("login")) return kNoLogin;
  FakeService::Instance().WaitIdle();
  const std::vector<zarn_test::ImEvent> events = reports.Events();
  if (events.size() != 1 || events[0].code != 0) return kLoginNotOnce;
  {
    const LibraryCalls library;
    im->Uninit();
    DestroyImAppInterface(kAppId);
  }
  return met ? kFine : kPastTheEnd;
}

// An IM id with a login, a contacts download, an avatar upload and a raw request in flight (their
// replies held), stopped as the device above, then started again: nothing of the stopped start
// reports, also once the held replies are let go, and the next start's login reports once.
int ImStopWithWorkInFlightPoint(unsigned long k, bool lasting) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.AnswerCmdid(kAppId, zarn_test::kImAuthCmdid,
                      FakeReply::Response(zarn_test::ImAuthReply(4294967303UL, "im-alloc")).Held());
  service.AnswerCmdid(kAppId, zarn_test::kImProfileCmdid,
                      FakeReply::Response(zarn_test::ImProfileReply("Alloc")));
  service.AnswerCmdid(kAppId, zarn_test::kImInitCmdid,
                      FakeReply::Response(zarn_test::ImInitPage({}, "cur", "max")).Held());
  service.AnswerCmdid(kAppId, zarn_test::kImUploadCmdid, FakeReply::Error(-13).Held());
  service.AnswerCgi(kAppId, "/alloc/raw", FakeReply::Response("raw-answer").Held());
  const zarn_test::TempDir dir;
  const std::string picture = dir.path() + "/avatar.jpg";
  std::ofstream(picture) << std::string(2048, 'p');
  ImStopReports reports;
  ZarnImAppInterface* im = StartedIm(dir.path(), &reports);
  {
    const LibraryCalls library;
    im->StartImLogin();
    im->InitImContact();
    im->UploadImAvatarFile(picture);
    ImAppRequest request;
    request.set_cmdid(77);
    request.set_url("/alloc/raw");
    request.set_body("raw-body");
    im->SendAppRequest(request, &reports);
  }
  if (!service.WaitUntil([&] { return service.HeldTasks().size() == 4; })) return kNoLogin;
  bool met = false;
  if (!StopInShortage([im] { im->Uninit(); }, k, lasting, &met)) return kThrown;
  service.ReleaseAllHeld();
  AnswerImLogin(service, kAppId);
  {
    const LibraryCalls library;
    im->Init(dir.path());
    im->SetCallback(&reports);
  }
  service.WaitIdle();
  if (!reports.Events().empty()) return kReportAfterStop;
  return NextImStartLogsIn(im, reports, met);
}

// Each half's stop with work in flight, its n-th allocation failing for every n it makes, once
// or from then on: the stop ends that work whatever it could not allocate, or keeps what the
// work uses alive, and the next start is the application's alone.
TEST(AllocFaultStopTest, AStopWithWorkInFlightEndsItWhereverMemoryRunsOut) {
  const struct {
    const char* name;
    int (*point)(unsigned long, bool);
  } kHalves[] = {{"device", DeviceStopWithLoginRetryPoint}, {"IM", ImStopWithWorkInFlightPoint}};
  for (const auto& half : kHalves) {
    for (const bool lasting : {false, true}) {
      SCOPED_TRACE(std::string(half.name) + (lasting ? ", lasting shortage" : ", one failure"));
      SweepStart([&](unsigned long k) { return half.point(k, lasting); });
    }
  }
}

// A contacts download whose first page, of two, comes with the k-th allocation from its arrival
// on failing: the page's step, the next page's request and the wait for it each meet the failure
// in turn. The download reports once, and the next one downloads whole. In the debug and
// sanitizer builds a step that hands the run on twice (once to the next page's answer, and again
// as it ends the run in the catch of a failed wait) aborts the child.
int DownloadPageInShortagePoint(unsigned long k) {
  const FixtureCalls own;
  FakeService& service = FakeService::Instance();
  service.Reset();
  AnswerImLogin(service, kAppId);
  constexpr unsigned int kMorePages = 1;
  auto pages = std::make_shared<std::atomic<int>>(0);
  service.AnswerCmdid(kAppId, zarn_test::kImInitCmdid, [pages](const zarn_network::FakeRequest&) {
    const FixtureCalls handler_own;
    if (pages->fetch_add(1) == 0) {
      return FakeReply::Response(
                 zarn_test::ImInitPage(zarn_test::ImContactCmds({{"im-page-1", "One"}}), "cur-1",
                                       "max", kMorePages))
          .Held();
    }
    return FakeReply::Response(
        zarn_test::ImInitPage(zarn_test::ImContactCmds({{"im-page-2", "Two"}}), "cur-2", "max"));
  });
  const zarn_test::TempDir dir;
  ImReports reports;
  ZarnImAppInterface* im = StartedIm(dir.path(), &reports);
  {
    const LibraryCalls library;
    im->InitImContact();
  }
  if (!service.WaitUntil([&] { return service.HeldTasks().size() == 1; })) return kNoLogin;
  SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
  service.ReleaseAllHeld();
  const bool reported = reports.WaitFor("init");
  service.WaitIdle();
  SysFault::Disarm();
  const bool met = SysFault::Met();
  if (!reported || reports.Count("init") != 1) return kLoginNotOnce;
  {
    const LibraryCalls library;
    im->InitImContact();
  }
  if (!reports.WaitFor("init", 2)) return kNoLogin;
  if (reports.Events().back().code != 0) return kLoginFailed;
  {
    const LibraryCalls library;
    im->Uninit();
    DestroyImAppInterface(kAppId);
  }
  return met ? kFine : kPastTheEnd;
}

TEST(AllocFaultRunTest, ADownloadPageFailingAtAnyAllocationEndsTheRunOnce) {
  SweepStart(DownloadPageInShortagePoint);
}

// The exports of both halves, each called with its k-th allocation failing, on started halves
// (the device logged in, the IM id logged in with two stored contacts). A row checks what the
// export returned or reported: its result, or its documented failure, and never an exception.
class AllocFaultExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.Reset();
    AnswerDeviceLogin(service_);
    AnswerImLogin(service_, kAppId);
    service_.AnswerCmdid(
        kAppId, zarn_test::kImInitCmdid,
        FakeReply::Response(zarn_test::ImInitPage(
            zarn_test::ImContactCmds({{"im-alloc-1", "One"}, {"im-alloc-2", "Two"}}), "cur",
            "max")));
    service_.AnswerCmdid(kAppId, zarn_test::kImSyncCmdid,
                         FakeReply::Response(zarn_test::ImSyncPage({}, "sync", 0)));
    GetZarnAppInterface();
    dev_ = GetZarnDevInterface();
    dev_->SetCallback(&dev_recorder_);
    dev_->Init(zarn_test::MakeDevInitParameter(dir_.path()));
    dev_->StartDevLogin();
    ASSERT_TRUE(dev_recorder_.WaitFor(DevEvent::Kind::kLogin));
    ASSERT_EQ(dev_recorder_.Events(DevEvent::Kind::kLogin)[0].code, 0);
    im_ = GetImAppInterface(kAppId);
    im_->Init(dir_.path());
    im_->SetCallback(&im_recorder_);
    im_->StartImLogin();
    ASSERT_TRUE(im_recorder_.WaitFor("login"));
    im_->InitImContact();
    ASSERT_TRUE(im_recorder_.WaitFor("init"));
    ASSERT_TRUE(service_.WaitIdle());
    contacts_ = im_->GetAllImContact();
    ASSERT_EQ(contacts_.size(), 2u);
  }
  void TearDown() override {
    if (im_ != nullptr) {
      im_->Uninit();
      DestroyImAppInterface(kAppId);
    }
    if (dev_ != nullptr) {
      dev_->Uninit();
      DestroyZarnDevInterface(dev_);
    }
    service_.Reset();
  }

  // A row: `call` calls the export with the allocation failing; `check` then says what is wrong
  // with what it did ("" when nothing). `prepare` readies the export's state before the count
  // begins; work the export leaves to other threads is held until `check`, so that the failing
  // allocation is one of the export's own.
  struct Row {
    const char* name;
    std::function<void()> call;
    std::function<std::string()> check;
    std::function<void()> prepare = [] {};
  };

  // Calls the row's export with its k-th allocation failing, for every k in the sample until the
  // export makes fewer than k, and expects the row's checks to hold and nothing to be thrown.
  void Sweep(const Row& row) {
    SCOPED_TRACE(row.name);
    for (unsigned long k = 1;; ++k) {
      if (!InSample(k)) continue;
      row.prepare();
      bool thrown = false;
      {
        const FixtureCalls own;
        SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
        try {
          const LibraryCalls library;
          row.call();
        } catch (...) {
          thrown = true;
        }
        SysFault::Disarm();
      }
      EXPECT_FALSE(thrown) << "allocation " << k << ": an exception left " << row.name;
      EXPECT_EQ(row.check(), "") << "allocation " << k;
      ASSERT_TRUE(service_.WaitIdle());
      if (!SysFault::Met()) break;
      ASSERT_LT(k, 100000u);
    }
  }

  // Text messages and operation-log entries (a nickname, an alias) are answered as sent.
  void AnswerTextsAndOplogs() {
    constexpr unsigned int kTextCmdid = 3111;
    zarn::SendTextResponse sent;
    sent.mutable_baseresponse()->set_ret(0);
    sent.set_msgid(7);
    service_.AnswerCmdid(kAppId, kTextCmdid, FakeReply::Response(sent.SerializeAsString()));
    service_.AnswerCmdid(kAppId, zarn_test::kImOplogCmdid,
                         FakeReply::Response(zarn_test::ImOplogReply(0)));
  }

  // The allocations of a run of `call` without faults, up to its report of `kind` and the quiet
  // after it: where a window opens tells from them which part of the run it meets.
  unsigned long AllocationsOfARun(const char* kind, const std::function<void()>& call) {
    const FixtureCalls own;
    const std::size_t reported = im_recorder_.Count(kind);
    SysFault::Arm(SysCall::kAlloc, 0, /*persistent=*/false);
    {
      const LibraryCalls library;
      call();
    }
    EXPECT_TRUE(im_recorder_.WaitFor(kind, reported + 1));
    EXPECT_TRUE(service_.WaitIdle());
    SysFault::Disarm();
    return SysFault::Counts()[static_cast<int>(SysCall::kAlloc)];
  }

  // The IM reports of `kind` so far.
  std::vector<zarn_test::ImEvent> ReportsOf(const std::string& kind) const {
    const FixtureCalls own;
    std::vector<zarn_test::ImEvent> reports;
    for (const zarn_test::ImEvent& event : im_recorder_.Events()) {
      if (event.kind == kind) reports.push_back(event);
    }
    return reports;
  }

  // A new start of the id, logged in: its next `InitImContact` downloads, since a stop forgets
  // that the download completed.
  void RestartIm() {
    im_->Uninit();
    im_->Init(dir_.path());
    im_->SetCallback(&im_recorder_);
    const std::size_t logins = im_recorder_.Count("login");
    im_->StartImLogin();
    ASSERT_TRUE(im_recorder_.WaitFor("login", logins + 1));
    ASSERT_TRUE(service_.WaitIdle());
  }

  FakeService& service_ = FakeService::Instance();
  zarn_test::TempDir dir_;
  DevReports dev_recorder_;
  ImReports im_recorder_;
  ZarnDevInterface* dev_ = nullptr;
  ZarnImAppInterface* im_ = nullptr;
  std::vector<std::string> contacts_;
};

std::string Expect(bool holds, const std::string& what) { return holds ? std::string() : what; }

TEST_F(AllocFaultExportTest, EveryExportFailsAsDocumentedAndThrowsNothing) {
  const std::string token = dev_->GetToken();
  const std::string zarn_id = dev_->GetZarnId();
  const std::string profile = im_->GetImProfile();
  std::string text;
  std::vector<std::string> list;
  std::size_t logins = 0;
  ZarnDevRequest request;
  request.set_cmdid(2001);
  request.set_url("/device/alloc-echo");
  request.set_crypto_algo(1);
  request.set_body(std::string(100, 'q'));
  service_.AnswerCgi("", "/device/alloc-echo", FakeReply::Response(std::string(100, 'a')));
  unsigned int taskid = 0;
  std::size_t responses = 0;
  const auto no_check = [] { return std::string(); };
  const std::vector<Row> rows = {
      // Getters: the value, or nothing.
      {"GetToken", [&] { text = dev_->GetToken(); },
       [&] { return Expect(text == token || text.empty(), "a token neither whole nor empty"); }},
      {"GetZarnId", [&] { text = dev_->GetZarnId(); },
       [&] { return Expect(text == zarn_id || text.empty(), "an id neither whole nor empty"); }},
      {"GetAllImContact", [&] { list = im_->GetAllImContact(); },
       [&] { return Expect(list == contacts_ || list.empty(), "some of the contacts"); }},
      {"GetImProfile", [&] { text = im_->GetImProfile(); },
       [&] {
         return Expect(text == profile || text.empty(), "a profile neither whole nor empty");
       }},
      // A login reports its result, or the code of a login that could not start. The looper
      // that runs it is held by the report of the login before.
      {"StartDevLogin", [&] { dev_->StartDevLogin(); },
       [&]() -> std::string {
         dev_recorder_.Release();
         const FixtureCalls own;
         if (!dev_recorder_.WaitFor(DevEvent::Kind::kLogin, logins + 1)) return "no login report";
         const int code = dev_recorder_.Events(DevEvent::Kind::kLogin)[logins].code;
         return Expect(code == 0 || code == kDevNoMemory, "login code " + std::to_string(code));
       },
       [&] {
         ASSERT_TRUE(dev_recorder_.HoldNextLogin(dev_));
         logins = dev_recorder_.Events(DevEvent::Kind::kLogin).size();
       }},
      // A request: its task id, then its answer reported; or 0, and nothing reported ever, as
      // the application has no id to match a report with. The service's answer is its own.
      {"SendDevRequest", [&] { taskid = dev_->SendDevRequest(request); },
       [&]() -> std::string {
         const FixtureCalls own;
         if (taskid != 0) {
           if (!dev_recorder_.WaitFor(DevEvent::Kind::kResponse, responses + 1)) {
             return "no report of task " + std::to_string(taskid);
           }
           return Expect(
               dev_recorder_.Events(DevEvent::Kind::kResponse)[responses].taskid == taskid,
               "a report of another task");
         }
         service_.WaitIdle();
         return Expect(dev_recorder_.Events(DevEvent::Kind::kResponse).size() == responses,
                       "a report of a request given task id 0");
       },
       [&] { responses = dev_recorder_.Events(DevEvent::Kind::kResponse).size(); }},
      // Factories and releases: an object or null, and nothing thrown.
      {"CreateZarnImInterface",
       [&] { DestroyZarnImInterface(CreateZarnImInterface(kAppId, kZarnImInterfaceVersion)); },
       no_check},
      {"CreateZarnImBriefInterface",
       [&] {
         DestroyZarnImBriefInterface(
             CreateZarnImBriefInterface(kAppId, kZarnImBriefInterfaceVersion));
       },
       no_check},
      {"CreateZarnImVoipInterface",
       [&] {
         DestroyZarnImVoipInterface(CreateZarnImVoipInterface(kAppId, kZarnImVoipInterfaceVersion));
       },
       no_check},
      {"GetImAppInterface",
       [&] {
         if (GetImAppInterface(kOtherAppId) != nullptr) DestroyImAppInterface(kOtherAppId);
       },
       [] {
         // A later hold of the id finds no object left half made.
         ZarnImAppInterface* other = GetImAppInterface(kOtherAppId);
         DestroyImAppInterface(kOtherAppId);
         return Expect(other != nullptr, "no object for the id afterwards");
       }},
  };
  for (const Row& row : rows) Sweep(row);
}

// A login whose k-th allocation fails wherever it is made (the export, the login's steps on the
// device looper, its request, the handling of its reply) still reports: its result, after a
// retry, or the code of a login without memory. The retries run on the manual looper clock.
TEST_F(AllocFaultExportTest, ALoginFailingAtAnyAllocationStillReports) {
  zarn_test::ScopedManualClock clock;
  for (unsigned long k = 1;; ++k) {
    if (!InSample(k)) continue;
    const std::size_t logins = dev_recorder_.Events(DevEvent::Kind::kLogin).size();
    bool reported = false;
    {
      const FixtureCalls own;
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const LibraryCalls library;
        dev_->StartDevLogin();
      }
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (!(reported = dev_recorder_.Events(DevEvent::Kind::kLogin).size() > logins) &&
             std::chrono::steady_clock::now() < end) {
        clock.advance(500);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      SysFault::Disarm();
    }
    EXPECT_TRUE(reported) << "allocation " << k << ": the login never reported";
    if (reported) {
      const int code = dev_recorder_.Events(DevEvent::Kind::kLogin)[logins].code;
      EXPECT_TRUE(code == 0 || code == kDevNoMemory) << "allocation " << k << ": code " << code;
    }
    ASSERT_TRUE(service_.WaitIdle());
    if (!SysFault::Met()) break;
    ASSERT_LT(k, 100000u);
  }
}

// An operation whose k-th allocation fails wherever it is made (the export, its step on the
// dispatch looper, its request, the handling of its reply, what it does once answered) is
// reported once, with the value the export gave, sent or failed with whatever code the failure
// has; a message whose export gave no id queued nothing.
TEST_F(AllocFaultExportTest, AnOperationFailingAtAnyAllocationStillReportsOnce) {
  AnswerTextsAndOplogs();
  const std::string to = "c-alloc-text";
  const std::string content = "hello without memory";
  // Longer than a string keeps in place: the report's copies of it need memory.
  const std::string nickname = "Porch Light over the Harbour";
  const auto download = [&]() -> std::optional<std::string> {
    im_->InitImContact();
    return std::string();
  };
  const struct {
    const char* kind;
    // Calls the export; the value its report must carry, none when nothing was queued.
    std::function<std::optional<std::string>()> call;
    // Readies the operation before the count begins.
    std::function<void()> prepare = [] {};
  } operations[] = {
      {"text",
       [&]() -> std::optional<std::string> {
         std::string id = im_->SendImTextMsg(to, content);
         if (id.empty()) return std::nullopt;
         return id;
       }},
      // Its request goes out through the calls that a newer one of their kind cancels.
      {"nickname",
       [&]() -> std::optional<std::string> {
         im_->UpdateImNickname(nickname);
         const FixtureCalls own;
         return nickname;
       }},
      // Answered, the download marks itself complete and starts a sync before it reports.
      {"init", download, [&] { RestartIm(); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.kind);
    // What an operation does last (its answer, its report) runs whole in the sample: the
    // allocations a run without faults makes tell where that is.
    operation.prepare();
    const unsigned long made = AllocationsOfARun(operation.kind, [&] { operation.call(); });
    // The loopers' allocations interleave differently from run to run, so that the k-th is not
    // always the same one: the points run a few times.
    for (int round = 1; round <= kRounds; ++round) {
      SCOPED_TRACE(round);
      for (unsigned long k = 1;; ++k) {
        if (!InSample(k) && k + kWholeEnd < made) continue;
        operation.prepare();
        const std::size_t before = im_recorder_.Count(operation.kind);
        std::optional<std::string> value;
        {
          const FixtureCalls own;
          SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
          {
            const LibraryCalls library;
            value = operation.call();
          }
          if (value) im_recorder_.WaitFor(operation.kind, before + 1);
          ASSERT_TRUE(service_.WaitIdle());
          SysFault::Disarm();
        }
        const std::vector<zarn_test::ImEvent> reports = ReportsOf(operation.kind);
        ASSERT_EQ(reports.size(), before + (value ? 1 : 0))
            << "allocation " << k << ", \"" << value.value_or("(none)") << "\", last reported \""
            << (reports.empty() ? std::string() : reports.back().text) << "\"";
        if (value) {
          EXPECT_EQ(reports.back().text, *value) << "allocation " << k;
        }
        if (!SysFault::Met()) break;
        ASSERT_LT(k, 100000u);
      }
    }
  }
}

// An answer that arrives while every allocation fails for longer than any pause (a shortage
// that lasts, then eases): nothing waits for what the shortage took, so the same call made after
// it works as after any failed request, and the call the answer was for reports at most once. A
// contact queue waits for its head's end, and a text message's report was made when it was sent.
TEST_F(AllocFaultExportTest, AnAnswerThatMeetsALastingShortageStillEndsItsCall) {
  constexpr unsigned int kTextCmdid = 3111;
  zarn::SendTextResponse sent;
  sent.mutable_baseresponse()->set_ret(0);
  sent.set_msgid(7);
  const struct {
    const char* kind;
    unsigned int cmdid;
    std::string answer;
    std::function<void()> call;
  } operations[] = {
      {"text", kTextCmdid, sent.SerializeAsString(),
       [&] { im_->SendImTextMsg("c-window-text", "hello in a shortage"); }},
      // The queue's head stays until its answer ends it; one that the shortage made unreadable
      // is tried again after the queue's gap.
      {"alias", zarn_test::kImOplogCmdid, zarn_test::ImOplogReply(0),
       [&] { im_->UpdateContactAlias("im-alloc-1", "Alias in a shortage"); }},
  };
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.kind);
    for (const int window_ms : {75, 300}) {
      SCOPED_TRACE(window_ms);
      service_.AnswerCmdid(kAppId, operation.cmdid, FakeReply::Response(operation.answer).Held());
      const std::size_t before = im_recorder_.Count(operation.kind);
      operation.call();
      ASSERT_TRUE(service_.WaitUntil([&] { return !service_.HeldTasks().empty(); }));
      {
        const FixtureCalls own;
        zarn_test::AllocWindow window;
        window.Open(std::chrono::milliseconds(window_ms));
        service_.ReleaseAllHeld();
      }
      // After the shortage, the same call is answered as usual (a head that the shortage failed
      // is tried again first): nothing stays wedged behind the answer it lost.
      service_.AnswerCmdid(kAppId, operation.cmdid, FakeReply::Response(operation.answer));
      ASSERT_TRUE(service_.WaitIdle());
      const auto answered = [&] {
        std::size_t count = 0;
        for (const zarn_test::ImEvent& event : im_recorder_.Events()) {
          if (event.kind == operation.kind && event.code == 0) ++count;
        }
        return count;
      };
      const std::size_t answered_before = answered();
      operation.call();
      EXPECT_TRUE(service_.WaitUntil([&] { return answered() > answered_before; }));
      ASSERT_TRUE(service_.WaitIdle());
      EXPECT_LE(im_recorder_.Count(operation.kind), before + 2);
    }
  }
}

// A call accepted while memory was there meets a shortage that lasts longer than any pause (then
// eases) on its way to its end: the window opens at one of the last allocations a run without
// faults makes, where the call's answer is handled and its report made. It reports exactly once,
// with the value it was made with, and its own result or the half's out-of-memory code.
TEST_F(AllocFaultExportTest, ACallEndingInALastingShortageReportsExactlyOnce) {
  AnswerTextsAndOplogs();
  // Longer than a string keeps in place: a copy of it needs memory.
  const std::string nickname = "Lantern by the Old Ferry Steps";
  const std::string alias = "Alias kept through a shortage";
  const std::string text_to = "c-lasting-text";
  const std::string text = "hello through a shortage";
  const std::string aliased = "im-alloc-1";
  const struct {
    const char* kind;
    // Calls the export; the value its report must carry ("" for a report without one), copied
    // as the test's own.
    std::function<std::string()> call;
    std::function<void()> prepare = [] {};
  } operations[] = {
      {"login",
       [&] {
         im_->StartImLogin();
         return std::string();
       }},
      {"init",
       [&] {
         im_->InitImContact();
         return std::string();
       },
       [&] { RestartIm(); }},
      {"text",
       [&] {
         std::string id = im_->SendImTextMsg(text_to, text);
         const FixtureCalls own;
         return id;
       }},
      // Through the calls that a newer one of their kind cancels.
      {"nickname",
       [&] {
         im_->UpdateImNickname(nickname);
         const FixtureCalls own;
         return nickname;
       }},
      // Through the contact queue, whose head is tried again when its end was lost.
      {"alias",
       [&] {
         im_->UpdateContactAlias(aliased, alias);
         const FixtureCalls own;
         return alias;
       }},
  };
  // The allocations before a run's end that the windows open at.
  constexpr unsigned long kTail = 24;
  constexpr unsigned long kTailStride = 3;
  for (const auto& operation : operations) {
    SCOPED_TRACE(operation.kind);
    operation.prepare();
    const unsigned long made = AllocationsOfARun(operation.kind, [&] { operation.call(); });
    for (unsigned long k = made > kTail ? made - kTail : 1; k <= made; k += kTailStride) {
      SCOPED_TRACE(k);
      operation.prepare();
      const std::size_t before = im_recorder_.Count(operation.kind);
      std::string value;
      {
        const FixtureCalls own;
        SysFault::ArmWindow(SysCall::kAlloc, k, std::chrono::milliseconds(300));
        {
          const LibraryCalls library;
          value = operation.call();
        }
        im_recorder_.WaitFor(operation.kind, before + 1);
        const bool closed = service_.WaitUntil([] { return !SysFault::WindowOpen(); });
        // Before anything that may end the test: what it does after must not meet the window.
        SysFault::Disarm();
        ASSERT_TRUE(closed);
      }
      ASSERT_TRUE(service_.WaitIdle());
      const std::vector<zarn_test::ImEvent> reports = ReportsOf(operation.kind);
      EXPECT_EQ(reports.size(), before + 1) << "allocation " << k << " of " << made;
      if (reports.size() != before + 1) continue;
      EXPECT_EQ(reports.back().text, value);
      // 1: an answer that the shortage left unreadable. A download's last page may still be
      // stored when the window opens (the allocations are counted on every thread, so a busy
      // machine moves the point): the store refused it, -414, is the download's own result.
      const int code = reports.back().code;
      const bool refused_page = std::string(operation.kind) == "init" && code == kImNotStored;
      EXPECT_TRUE(code == 0 || code == 1 || code == kImNoMemory || refused_page) << "code " << code;
    }
  }
}

// A call that cannot start because every allocation fails, for longer than any pause on the
// calling thread: its report is owed all the same, and comes once memory returns, once.
TEST_F(AllocFaultExportTest, ACallRefusedInALastingShortageReportsOnceItEnds) {
  const auto dev_codes = [&](DevEvent::Kind kind) {
    std::vector<int> codes;
    for (const DevEvent& event : dev_recorder_.Events(kind)) codes.push_back(event.code);
    return codes;
  };
  const auto im_codes = [&](const std::string& kind) {
    std::vector<int> codes;
    for (const zarn_test::ImEvent& event : im_recorder_.Events()) {
      if (event.kind == kind) codes.push_back(event.code);
    }
    return codes;
  };
  const struct {
    const char* name;
    std::function<void()> call;
    // The codes of the call's reports so far.
    std::function<std::vector<int>()> codes;
    int refused;
  } calls[] = {
      {"device login", [&] { dev_->StartDevLogin(); },
       [&] { return dev_codes(DevEvent::Kind::kLogin); }, kDevNoMemory},
      {"IM login", [&] { im_->StartImLogin(); }, [&] { return im_codes("login"); }, kImNoMemory},
      {"contacts download", [&] { im_->InitImContact(); }, [&] { return im_codes("init"); },
       kImNoMemory},
      {"device logout", [&] { dev_->Logout(); }, [&] { return dev_codes(DevEvent::Kind::kLogout); },
       kDevNoMemory},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    const std::size_t before = call.codes().size();
    {
      const FixtureCalls own;
      zarn_test::AllocWindow window;
      window.Open(std::chrono::milliseconds(300));
      {
        const LibraryCalls library;
        call.call();
      }
    }
    ASSERT_TRUE(service_.WaitUntil([&] { return call.codes().size() > before; }));
    ASSERT_TRUE(service_.WaitIdle());
    const std::vector<int> codes = call.codes();
    ASSERT_EQ(codes.size(), before + 1);
    EXPECT_EQ(codes.back(), call.refused);
  }
}

// A start that fails while every allocation fails, for longer than any pause on the calling
// thread, has no other word of its failure than its level-4 line: the line comes once memory
// returns, once for each start, and before the lines of the next start.
TEST_F(AllocFaultExportTest, AStartFailingInALastingShortageSaysSoOnceItEnds) {
  // Made before the shortage: only the library's allocations fail in it.
  const ZarnDevInitParameter param = zarn_test::MakeDevInitParameter(dir_.path());
  const std::string path = dir_.path();
  const struct {
    const char* name;
    std::function<void()> stop;
    std::function<void()> start;
    std::function<bool()> started;
  } halves[] = {
      {"device", [&] { dev_->Uninit(); }, [&] { dev_->Init(param); },
       [&] { return dev_->GetRealUin() != 0; }},
      {"IM", [&] { im_->Uninit(); }, [&] { im_->Init(path); },
       [&] { return im_->GetRealUin() != 0; }},
  };
  constexpr std::size_t kStarts = 2;
  for (const auto& half : halves) {
    SCOPED_TRACE(half.name);
    half.stop();
    // Made after the stop, which resets the device's logging.
    const zarn_test::CaptureAppender capture(4, [](void (*write)(void*), void* data) {
      const FixtureCalls own;
      write(data);
    });
    const auto said = [&] {
      const FixtureCalls own;
      return capture.linesContaining("nothing started, code = ").size();
    };
    {
      const FixtureCalls own;
      zarn_test::AllocWindow window;
      window.Open(std::chrono::milliseconds(300));
      {
        const LibraryCalls library;
        for (std::size_t i = 0; i < kStarts; ++i) half.start();
      }
    }
    ASSERT_FALSE(half.started());
    ASSERT_TRUE(service_.WaitUntil([&] { return said() >= kStarts; }));
    // Memory is back: this start works, and nothing owed is written again.
    half.start();
    ASSERT_TRUE(half.started());
    EXPECT_EQ(said(), kStarts);
    for (const zarn_test::CapturedLine& line : capture.linesContaining("nothing started")) {
      EXPECT_EQ(line.function, "Init");
    }
  }
}

// The device interface object itself: made anew with its k-th allocation failing, it is null or
// an object that starts.
TEST(AllocFaultFactoryTest, TheDeviceInterfaceIsMadeOrNull) {
  DestroyZarnDevInterface(GetZarnDevInterface());
  for (unsigned long k = 1;; ++k) {
    ZarnDevInterface* dev = nullptr;
    bool thrown = false;
    {
      const FixtureCalls own;
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      try {
        const LibraryCalls library;
        dev = GetZarnDevInterface();
      } catch (...) {
        thrown = true;
      }
      SysFault::Disarm();
    }
    EXPECT_FALSE(thrown) << "allocation " << k;
    DestroyZarnDevInterface(dev);
    if (!SysFault::Met()) break;
  }
}

}  // namespace
