#include "tests/e2e/fault_sweep_scenario.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/zarn_result_codes.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/test_clock.h"
#include "zarn_dev_interface/zarn_dev_interface.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace zarn_test {
namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kApp[] = "app-sweep";
constexpr unsigned long kImUin = 4200000077UL;
constexpr char kDevEchoCgi[] = "/device/echo";
constexpr unsigned int kDevEchoCmdid = 2001;
constexpr unsigned int kTextCmdid = 3111;
constexpr unsigned int kRefreshAvatarCmdid = 3478;
// The download: pages of kPageSize contacts; the baseline's ends at a server error on page
// kBaselinePages, the faulty run's brings the rest.
constexpr int kPages = 8;
constexpr int kPageSize = 50;
constexpr int kBaselinePages = 2;
constexpr int kSyncContacts = 40;
constexpr char kAliased[] = "c-0005";
constexpr char kAlias[] = "Hall Lamp";
// How long one operation may take to report, in real time; the looper clock runs faster. After
// a failed Init none may come, and one that did would come soon. Once every allocation fails for
// good, a report that has not come at once will not come, and none is owed.
constexpr std::chrono::milliseconds kReportBound{5000};
constexpr std::chrono::milliseconds kQuietReportBound{1000};
constexpr std::chrono::milliseconds kStarvedReportBound{250};

std::string ContactId(int n) {
  char id[16];
  std::snprintf(id, sizeof id, "c-%04d", n);
  return id;
}

// One report an application callback heard.
struct Heard {
  std::string kind;
  int code = 0;
  std::string text;
};

// The application's callbacks: what they do on the library's threads is the test's own.
class SweepImCallback : public ZarnImAppCallback {
 public:
  void OnImLoginComplete(int error) override { Add({"login", error, ""}); }
  void OnInitContactsComplete(int error) override { Add({"download", error, ""}); }
  void OnContactUpdate(int type, const std::string& id, const std::string&) override {
    const FixtureCalls own;
    Add({"contact", type, id});
  }
  void OnSendMsgResult(int error, const std::string& id) override {
    const FixtureCalls own;
    Add({"text", error, id});
  }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string&) override {
    const FixtureCalls own;
    Add({"alias", error, id});
  }
  void OnAvatarUpdate(int error, const std::string& url) override {
    const FixtureCalls own;
    Add({"avatar", error, url});
  }
  EventLog<Heard> log;

 private:
  void Add(Heard heard) {
    const FixtureCalls own;
    log.Add(std::move(heard));
  }
};

class SweepDevCallback : public ZarnDevCallback {
 public:
  void OnLonglinkStateChanged(int connected) override {
    const FixtureCalls own;
    heard.OnLonglinkStateChanged(connected);
  }
  void OnReceiveDevResponse(unsigned int taskid, int errcode,
                            const ZarnDevResponse* response) override {
    const FixtureCalls own;
    heard.OnReceiveDevResponse(taskid, errcode, response);
  }
  void OnDevLoginComplete(int code) override {
    const FixtureCalls own;
    heard.OnDevLoginComplete(code);
  }
  void OnDevLogoutComplete(int code) override {
    const FixtureCalls own;
    heard.OnDevLogoutComplete(code);
  }
  DevCallbackRecorder heard;
};

// The exports the scenario calls, each counted and failed as the library's while the rest of
// the thread's work is the test's own. An exception that leaves one is noted under "escaped".
class Exports {
 public:
  explicit Exports(SweepRecord& record) : record_(record) {}
  template <typename Call>
  auto operator()(const char* name, Call call) -> decltype(call()) {
    try {
      const LibraryCalls library;
      return call();
    } catch (const std::exception& thrown) {
      record_["escaped"] += std::string(name) + "(" + thrown.what() + ") ";
    } catch (...) {
      record_["escaped"] += std::string(name) + " ";
    }
    return decltype(call())();
  }

 private:
  SweepRecord& record_;
};

// Notes on stderr the step the scenario begins, so that a hang can be placed.
void Step(const char* name) {
  const FixtureCalls own;
  std::fprintf(stderr, "step %s\n", name);
}

// The support library's looper logs what a posted item let out, and goes on: noted under
// "looper_threw" from the lines `capture` holds.
void NoteLooperThrows(const zarn_test::CaptureAppender& capture, SweepRecord& record) {
  const FixtureCalls own;
  for (const CapturedLine& line : capture.lines()) {
    if (line.message.find("looper item threw") != std::string::npos) {
      record["looper_threw"] += line.message + "; ";
    }
  }
}

// The code of the level-4 line with which an `Init` said it failed, among `codes`, or "0" when
// none was logged since `capture` was cleared.
std::string InitFailure(zarn_test::CaptureAppender& capture, std::initializer_list<int> codes,
                        SweepRecord& record) {
  const FixtureCalls own;
  NoteLooperThrows(capture, record);
  std::string found = "0";
  for (const CapturedLine& line : capture.lines()) {
    for (int code : codes) {
      const std::string text = std::to_string(code);
      if (line.level == 4 && (line.message.find("Init fails with " + text) != std::string::npos ||
                              line.message.find("code = " + text) != std::string::npos)) {
        found = text;
      }
    }
  }
  capture.clear();
  return found;
}

// Every wait lets the looper clock run on, so that retries and queue gaps take no real time.
class Waiter {
 public:
  // Whether the run fails every allocation from its k-th on.
  bool starved = false;
  // Whether the half waited for failed its Init.
  bool quiet = false;

  template <typename Done>
  bool Until(Done done) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      // Looked at again each time: memory that runs out for good during the wait ends it.
      const auto bound = starved && SysFault::Met() ? kStarvedReportBound
                         : quiet                    ? kQuietReportBound
                                                    : kReportBound;
      if (std::chrono::steady_clock::now() > start + bound) return false;
      clock_.advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The code of the first report of `kind` after the first `skip`, or "none".
  std::string Code(const EventLog<Heard>& log, const std::string& kind, std::size_t skip = 0) {
    const auto of_kind = [&kind](const Heard& heard) { return heard.kind == kind; };
    if (!Until([&] { return log.Count(of_kind) > skip; })) return "none";
    std::size_t seen = 0;
    for (const Heard& heard : log.Events()) {
      if (heard.kind == kind && seen++ == skip) return std::to_string(heard.code);
    }
    return "none";
  }

 private:
  ScopedManualClock clock_;
};

// An init page `page` of the download, and the key of the page after it.
std::string InitPage(int page, bool baseline) {
  if (baseline && page == kBaselinePages) {
    return ImInitPage({}, "", "", 0, -1);
  }
  std::vector<zarn::CmdItem> cmds;
  for (int i = 0; i < kPageSize; ++i) {
    const std::string id = ContactId(page * kPageSize + i);
    cmds.push_back(ImContactCmd(id, "nick " + id));
  }
  const bool last = page + 1 == kPages;
  return ImInitPage(cmds, "page-" + std::to_string(page + 1), "page-" + std::to_string(kPages),
                    last ? 0 : 1);
}

void AnswerEverything(bool baseline) {
  FakeService& service = FakeService::Instance();
  service.Reset();
  service.SetRecordBodies(false);
  const LoginReplyParts parts = SampleLoginParts();
  for (unsigned int cmdid : {kBindIotCmdid, kAutoAuthCmdid, kManualAuthCmdid}) {
    service.AnswerCmdid("", cmdid, FakeReply::Response(LoginReply(cmdid, 0, &parts)));
  }
  service.AnswerCmdid("", kLogoutCmdid, FakeReply::Response(LogoutReply(0)));
  service.AnswerCgi("", kDevEchoCgi, [](const FakeRequest& request) {
    return FakeReply::Response("echo " + std::to_string(request.body.size()));
  });
  service.AnswerCmdid(kApp, kImAuthCmdid, FakeReply::Response(ImAuthReply(kImUin, "im-sweep")));
  service.AnswerCmdid(kApp, kImProfileCmdid, FakeReply::Response(ImProfileReply("Sweep")));
  service.AnswerCmdid(kApp, kImInitCmdid, [baseline](const FakeRequest& request) {
    zarn::ImInitRequest init;
    init.ParseFromString(request.body);
    const std::string& key = init.currentsynckey();
    const int page = key.rfind("page-", 0) == 0 ? std::stoi(key.substr(5)) : 0;
    return FakeReply::Response(InitPage(page, baseline));
  });
  std::vector<zarn::CmdItem> synced;
  for (int i = 0; i < kSyncContacts; ++i) {
    const std::string id = "s-" + std::to_string(i);
    synced.push_back(ImContactCmd(id, "synced " + id));
  }
  service.AnswerCmdid(kApp, kImSyncCmdid, FakeReply::Response(ImSyncPage(synced, "sync-1")));
  zarn::SendTextResponse text;
  text.mutable_baseresponse()->set_ret(0);
  text.set_msgid(7);
  service.AnswerCmdid(kApp, kTextCmdid, FakeReply::Response(text.SerializeAsString()));
  service.AnswerCmdid(kApp, kImOplogCmdid, FakeReply::Response(ImOplogReply(0)));
  service.AnswerCmdid(kApp, kImUploadCmdid, [](const FakeRequest& request) {
    zarn::ImUploadFileRequest chunk;
    chunk.ParseFromString(request.body);
    zarn::ImUploadFileResponse response;
    response.mutable_baseresponse()->set_ret(0);
    const unsigned int next = chunk.startpos() + chunk.data().size();
    response.set_startpos(next);
    if (next >= chunk.totallen()) response.set_picurl("http://avatar.example/sweep.jpg");
    return FakeReply::Response(response.SerializeAsString());
  });
  zarn::ImRefreshHeadPicResponse refresh;
  refresh.mutable_baseresponse()->set_ret(0);
  service.AnswerCmdid(kApp, kRefreshAvatarCmdid, FakeReply::Response(refresh.SerializeAsString()));
}

std::size_t Entries(const char* folder) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

// The process's threads once the count has stopped falling (a thread that was let go may still
// be on its way out), within a bound; a thread that stays is counted.
std::size_t SettledThreads() {
  std::size_t count = Entries("/proc/self/task");
  for (int still = 0, round = 0; still < 3 && round < 50; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::size_t now = Entries("/proc/self/task");
    still = now == count ? still + 1 : 0;
    count = now;
  }
  return count;
}

// What the process's descriptors are open on, for the report of one that was left open.
std::string OpenFiles() {
  std::string files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    files += std::filesystem::read_symlink(entry.path(), error).string() + " ";
  }
  return files;
}

// Locks the process holds on files.
std::size_t HeldLocks() {
  std::ifstream locks("/proc/locks");
  const std::string pid = std::to_string(::getpid());
  std::size_t count = 0;
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string field;
    // "1: POSIX  ADVISORY  WRITE 1234 08:01:5678 0 EOF": the pid is the fifth field.
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == pid) ++count;
  }
  return count;
}

// The device id every account file below `dir` holds, space separated.
std::string DeviceIds(const std::string& dir) {
  std::string ids;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "dev_account.ini") continue;
    std::ifstream file(entry.path());
    for (std::string line; std::getline(file, line);) {
      if (line.rfind("kZarnDevKeyDeviceId=", 0) == 0) ids += line.substr(20) + " ";
    }
  }
  return ids;
}

std::string Join(const std::set<std::string>& ids) {
  std::string joined;
  for (const std::string& id : ids) joined += id + " ";
  return joined;
}

// Starts both halves on `dir` without faults and notes what they find.
void ReadBack(const std::string& dir, SweepRecord& record) {
  Step("second start");
  Waiter wait;
  AnswerEverything(false);
  DevCallbackRecorder dev_heard;
  ZarnDevInterface* dev = GetZarnDevInterface();
  dev->SetCallback(&dev_heard);
  dev->Init(MakeDevInitParameter(dir));
  record["after_zarn_id"] = dev->GetZarnId();
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir);
  record["after_uin"] = std::to_string(im->GetRealUin());
  std::set<std::string> found;
  for (const std::string& bytes : im->GetAllImContact()) {
    zarnim::Contact contact;
    if (contact.ParseFromString(bytes)) found.insert(contact.zarnimid());
  }
  record["after_contacts"] = Join(found);
  zarnim::Contact aliased;
  aliased.ParseFromString(im->GetContactByZarnimId(kAliased));
  record["after_alias"] = aliased.remark();
  // The device half still logs in in this process.
  dev->StartDevLogin();
  record["after_dev_login"] =
      wait.Until([&] { return dev_heard.Events(DevEvent::Kind::kLogin).size() > 0; })
          ? std::to_string(dev_heard.Events(DevEvent::Kind::kLogin)[0].code)
          : "none";
  im->Uninit();
  DestroyImAppInterface(kApp);
  dev->Uninit();
  DestroyZarnDevInterface(dev);
  const FixtureCalls own;
  record["after_device_id"] = DeviceIds(dir);
  const std::string db = dir + "/zarnim_cache/" + kApp + "/main.sqlite";
  if (std::filesystem::exists(db)) {
    RawSqlite sqlite(db);
    record["after_integrity"] = sqlite.Value("PRAGMA integrity_check");
  } else {
    record["after_integrity"] = "missing";
  }
}

}  // namespace

SweepRecord RunBaseline(const std::string& dir) {
  SweepRecord record;
  {
    Waiter wait;
    AnswerEverything(true);
    DevCallbackRecorder dev_heard;
    ZarnDevInterface* dev = GetZarnDevInterface();
    dev->SetCallback(&dev_heard);
    dev->Init(MakeDevInitParameter(dir));
    dev->StartDevLogin();
    wait.Until([&] { return dev_heard.Events(DevEvent::Kind::kLogin).size() > 0; });
    SweepImCallback im_heard;
    ZarnImAppInterface* im = GetImAppInterface(kApp);
    im->Init(dir);
    im->SetCallback(&im_heard);
    im->StartImLogin();
    record["login"] = wait.Code(im_heard.log, "login");
    im->InitImContact();
    record["download"] = wait.Code(im_heard.log, "download");
    im->Uninit();
    DestroyImAppInterface(kApp);
    dev->Uninit();
    DestroyZarnDevInterface(dev);
  }
  ReadBack(dir, record);
  return record;
}

SweepRecord RunFaulty(const std::string& dir, SysCall kind, unsigned long k, bool persistent) {
  SweepRecord record;
  {
    // The thread's own work is the test's; only the exports' is counted (see `Exports`).
    const FixtureCalls own;
    std::ofstream(dir + "/avatar.jpg", std::ios::binary) << std::string(100000, 'a');
    Exports call(record);
    Waiter wait;
    AnswerEverything(false);
    SweepDevCallback dev_callback;
    const DevCallbackRecorder& dev_heard = dev_callback.heard;
    SweepImCallback im_heard;
    const ZarnDevInitParameter dev_param = MakeDevInitParameter(dir);
    // Without memory for good the library cannot report what it does; it must still neither
    // stop the process nor lose what it stored.
    wait.starved = kind == SysCall::kAlloc && persistent;
    record["starved"] = wait.starved ? "1" : "0";
    SysFault::Arm(kind, k, persistent);

    // An Init that cannot start says so in a level-4 line with its code, and nothing else.
    std::optional<CaptureAppender> capture;
    capture.emplace(4);
    // The arguments are the test's own: made before a call, so that only the export's work is
    // counted.
    const std::string log_path = dir + "/zarn.log";
    const std::string app = kApp;
    const std::string text_to = "c-0001";
    const std::string text = "hello";
    const std::string aliased = kAliased;
    const std::string alias = kAlias;
    const std::string avatar_path = dir + "/avatar.jpg";
    Step("device Init");
    ZarnDevInterface* dev = call("GetZarnDevInterface", [] { return GetZarnDevInterface(); });
    if (dev == nullptr) {
      // Without the interface nothing of the device half runs, as after a failed Init.
      record["dev_init"] = "no-interface";
      record["dev_login"] = "none";
    }
    if (dev != nullptr) {
      call("InitLog", [&] { dev->InitLog(log_path, 2); });
      call("SetCallback", [&] { dev->SetCallback(&dev_callback); });
      call("Init", [&] { dev->Init(dev_param); });
      record["dev_init"] = InitFailure(*capture,
                                       {kZarnDevErrNoLooper, kZarnDevErrWorkDirBusy,
                                        kZarnDevErrAccountUnavailable, kZarnDevErrNoMemory},
                                       record);
      wait.quiet = record["dev_init"] != "0";
      Step("device login");
      call("StartDevLogin", [&] { dev->StartDevLogin(); });
      record["dev_login"] =
          wait.Until([&] { return dev_heard.Events(DevEvent::Kind::kLogin).size() > 0; })
              ? std::to_string(dev_heard.Events(DevEvent::Kind::kLogin)[0].code)
              : "none";
    }
    Step("device requests");
    for (int i = 0; i < 2; ++i) {
      ZarnDevRequest request;
      request.set_cmdid(kDevEchoCmdid);
      request.set_url(kDevEchoCgi);
      request.set_crypto_algo(1);
      request.set_body("request " + std::to_string(i));
      const std::string name = "dev_request" + std::to_string(i);
      const unsigned int taskid =
          dev == nullptr ? 0 : call("SendDevRequest", [&] { return dev->SendDevRequest(request); });
      if (taskid == 0) {
        record[name] = "not-sent";
        continue;
      }
      const auto answered = [&] {
        for (const DevEvent& event : dev_heard.Events(DevEvent::Kind::kResponse)) {
          if (event.taskid == taskid) return true;
        }
        return false;
      };
      record[name] = wait.Until(answered) ? "reported" : "none";
    }

    Step("IM Init");
    ZarnImAppInterface* im = call("GetImAppInterface", [&] { return GetImAppInterface(app); });
    if (im == nullptr) {
      record["im_init"] = "no-interface";
      for (const char* op : {"im_login", "download", "text", "alias", "avatar"})
        record[op] = "none";
    } else {
      call("Init", [&] { im->Init(dir); });
      record["im_init"] = InitFailure(*capture,
                                      {kZarnImErrWorkDirBusy, kZarnImErrAccountUnavailable,
                                       kZarnImErrNoLooper, kZarnImErrNoMemory},
                                      record);
      wait.quiet = record["im_init"] != "0";
      call("SetCallback", [&] { im->SetCallback(&im_heard); });
      Step("IM login");
      call("StartImLogin", [&] { im->StartImLogin(); });
      record["im_login"] = wait.Code(im_heard.log, "login");
      Step("download");
      call("InitImContact", [&] { im->InitImContact(); });
      record["download"] = wait.Code(im_heard.log, "download");
      FakeService& service = FakeService::Instance();
      const std::size_t syncs_before = service.Requests(kApp).size();
      Step("sync");
      call("StartImSync", [&] { im->StartImSync(3, 7); });
      // The page's work runs on the IM request looper ahead of what is asked after it.
      wait.Until([&] { return service.Requests(kApp).size() > syncs_before; });
      service.WaitIdle();
      Step("text message");
      const std::string text_id =
          call("SendImTextMsg", [&] { return im->SendImTextMsg(text_to, text); });
      record["text"] = text_id.empty() ? "not-queued" : wait.Code(im_heard.log, "text");
      Step("alias");
      call("UpdateContactAlias", [&] { im->UpdateContactAlias(aliased, alias); });
      record["alias"] = wait.Code(im_heard.log, "alias");
      Step("avatar upload");
      call("UploadImAvatarFile", [&] { im->UploadImAvatarFile(avatar_path); });
      record["avatar"] = wait.Code(im_heard.log, "avatar");

      Step("IM Uninit");
      call("Uninit", [&] { im->Uninit(); });
      call("DestroyImAppInterface", [&] { DestroyImAppInterface(app); });
    }
    Step("device Uninit");
    if (dev != nullptr) {
      call("Uninit", [&] { dev->Uninit(); });
      call("DestroyZarnDevInterface", [&] { DestroyZarnDevInterface(dev); });
    }
    SysFault::Disarm();

    NoteLooperThrows(*capture, record);
    capture.reset();
    record["met"] = SysFault::Met() ? "1" : "0";
    const SysCallCounts counts = SysFault::Counts();
    for (int i = 0; i < kSysCallKinds; ++i) {
      record[std::string("calls_") + SysCallName(static_cast<SysCall>(i))] =
          std::to_string(counts[i]);
    }
    record["threads"] = std::to_string(SettledThreads());
    record["fds"] = std::to_string(Entries("/proc/self/fd"));
    record["open_files"] = OpenFiles();
    record["locks"] = std::to_string(HeldLocks());
    std::set<std::string> stored;
    for (const Heard& heard : im_heard.log.Events()) {
      if (heard.kind == "contact") stored.insert(heard.text);
    }
    record["stored"] = Join(stored);
  }
  ReadBack(dir, record);
  return record;
}

}  // namespace zarn_test
