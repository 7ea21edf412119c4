#include "tests/e2e/fault_sweep_scenario.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "qorv/ini_file.h"
#include "tests/support/capture_appender.h"
#include "tests/support/dev_callback_recorder.h"
#include "tests/support/dev_login_replies.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/other_process_hold.h"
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
// What goes on after a window: an alias of another contact, and sync pages that bring contacts
// no page brought before.
constexpr char kAliasedAfter[] = "c-0006";
constexpr int kContactsAfter = 5;
// How long one operation may take to report, in real time; the looper clock runs faster. After
// a failed Init the report of the not-started call comes soon, on the half's looper. Once every
// allocation fails for good, a report that has not come at once will not come, and none is owed.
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

// The level-4 lines `capture` holds go to "errors", to place a fault; the support library's
// looper logs what a posted item let out, and goes on: noted under "looper_threw" as well.
void NoteLines(const zarn_test::CaptureAppender& capture, SweepRecord& record) {
  const FixtureCalls own;
  for (const CapturedLine& line : capture.lines()) {
    std::string message = line.message;
    std::replace(message.begin(), message.end(), '\n', ' ');
    if (line.level == 4) record["errors"] += message + " | ";
    if (message.find("looper item threw") != std::string::npos) {
      record["looper_threw"] += message + "; ";
    }
  }
}

// The code of the level-4 line with which an `Init` said it failed, among `codes`, or "0" when
// none was logged since `capture` was cleared.
std::string FailureCode(const zarn_test::CaptureAppender& capture, const std::vector<int>& codes) {
  const FixtureCalls own;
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
  return found;
}

// The same, and `capture` is noted and cleared.
std::string InitFailure(zarn_test::CaptureAppender& capture, const std::vector<int>& codes,
                        SweepRecord& record) {
  NoteLines(capture, record);
  const std::string found = FailureCode(capture, codes);
  const FixtureCalls own;
  capture.clear();
  return found;
}

// What a report is about: its kind, with the id for those that carry one ("alias c-0005").
std::string About(const Heard& heard) {
  return heard.kind == "alias" || heard.kind == "text" ? heard.kind + " " + heard.text : heard.kind;
}

// Every wait lets the looper clock run on, so that retries and queue gaps take no real time.
class Waiter {
 public:
  // Whether the run fails every allocation from its k-th on.
  bool starved = false;
  // Whether the half waited for failed its Init: its calls report as soon as the looper runs.
  bool quiet = false;

  // Waits for a report that `done` sees; once one has not come, the run has its fault and the
  // later ones are waited for as briefly as after a failed Init, so that a machine that stays
  // stuck costs the sweep seconds, not minutes.
  template <typename Done>
  bool Report(Done done) {
    if (Until(done)) return true;
    missed_ = true;
    return false;
  }

  // Waits until `done`, within the bound for reports and `longer`.
  template <typename Done>
  bool Until(Done done, std::chrono::milliseconds longer = {}) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
      // Looked at again each time: memory that runs out for good during the wait ends it.
      const auto bound = starved && SysFault::Met() ? kStarvedReportBound
                         : quiet || missed_         ? kQuietReportBound
                                                    : kReportBound;
      if (std::chrono::steady_clock::now() > start + bound + longer) return false;
      clock_.advance(500);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // The code of the first report about `about` after the first `skip`, or "none".
  std::string Code(const EventLog<Heard>& log, const std::string& about, std::size_t skip = 0) {
    const auto of_it = [&about](const Heard& heard) { return About(heard) == about; };
    if (!Report([&] { return log.Count(of_it) > skip; })) return "none";
    std::size_t seen = 0;
    for (const Heard& heard : log.Events()) {
      if (of_it(heard) && seen++ == skip) return std::to_string(heard.code);
    }
    return "none";
  }

 private:
  ScopedManualClock clock_;
  bool missed_ = false;
};

// The calls that owe a report, by what it is about ("login", "alias c-0005", "dev_request 12"),
// against the reports heard: whatever a run does, no call reports twice and nothing reports
// uncalled.
class Ledger {
 public:
  void Owe(const std::string& about) { ++owed_[about]; }
  void Heard(const std::string& about) { ++heard_[about]; }
  // Each report heard more often than calls owe it, as "about heard/owed".
  std::string Beyond() const {
    std::string beyond;
    for (const auto& [about, heard] : heard_) {
      const auto owed = owed_.find(about);
      const int calls = owed == owed_.end() ? 0 : owed->second;
      if (heard > calls) {
        beyond += about + " " + std::to_string(heard) + "/" + std::to_string(calls) + " ";
      }
    }
    return beyond;
  }

 private:
  std::map<std::string, int> owed_;
  std::map<std::string, int> heard_;
};

// The aliases the service took, by contact: its contacts carry them from then on, as a
// server's do, so that a download after an alias brings the alias back rather than the
// contact as it was before.
class ServerAliases {
 public:
  void Take(const std::string& body) {
    const FixtureCalls own;
    zarn::ImOplogRequest oplog;
    zarn::ModContactRemarkOplog entry;
    if (!oplog.ParseFromString(body) || oplog.type() != kOplogModContactRemark ||
        !entry.ParseFromString(oplog.buf())) {
      return;
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    remarks_[entry.zarnimid()] = entry.remark();
  }

  // The contact `id` as the service has it.
  zarn::CmdItem Contact(const std::string& id) {
    zarn::CmdItem item = ImContactCmd(id, "nick " + id);
    const FixtureCalls own;
    const std::lock_guard<std::mutex> lock(mutex_);
    const auto remark = remarks_.find(id);
    if (remark == remarks_.end()) return item;
    zarn::ImModContact contact;
    contact.ParseFromString(item.cmdbuf());
    contact.set_remark(remark->second);
    item.set_cmdbuf(contact.SerializeAsString());
    return item;
  }

 private:
  static constexpr unsigned int kOplogModContactRemark = 3;
  std::mutex mutex_;
  std::map<std::string, std::string> remarks_;
};

// An init page `page` of the download, and the key of the page after it.
std::string InitPage(int page, bool baseline, ServerAliases& aliases) {
  if (baseline && page == kBaselinePages) {
    return ImInitPage({}, "", "", 0, -1);
  }
  std::vector<zarn::CmdItem> cmds;
  for (int i = 0; i < kPageSize; ++i) {
    cmds.push_back(aliases.Contact(ContactId(page * kPageSize + i)));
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
  const auto aliases = std::make_shared<ServerAliases>();
  service.AnswerCmdid(kApp, kImInitCmdid, [baseline, aliases](const FakeRequest& request) {
    zarn::ImInitRequest init;
    init.ParseFromString(request.body);
    const std::string& key = init.currentsynckey();
    const int page = key.rfind("page-", 0) == 0 ? std::stoi(key.substr(5)) : 0;
    return FakeReply::Response(InitPage(page, baseline, *aliases));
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
  service.AnswerCmdid(
      kApp, kImOplogCmdid,
      [aliases, taken = FakeReply::Response(ImOplogReply(0))](const FakeRequest& request) {
        aliases->Take(request.body);
        return taken;
      });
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

// The IM ids of the contacts `im` lists.
std::set<std::string> Listed(ZarnImAppInterface* im) {
  std::set<std::string> ids;
  for (const std::string& bytes : im->GetAllImContact()) {
    zarnim::Contact contact;
    if (contact.ParseFromString(bytes)) ids.insert(contact.zarnimid());
  }
  return ids;
}

// Starts both halves on `dir` without faults and notes what they find.
void ReadBack(const std::string& dir, SweepRecord& record) {
  Step("second start");
  Waiter wait;
  AnswerEverything(false);
  DevCallbackRecorder dev_heard;
  ZarnDevInterface* dev = GetZarnDevInterface();
  // A log that a stop left broken breaks here.
  dev->InitLog(dir + "/zarn.log", 2);
  dev->SetCallback(&dev_heard);
  dev->Init(MakeDevInitParameter(dir));
  record["after_zarn_id"] = dev->GetZarnId();
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir);
  record["after_uin"] = std::to_string(im->GetRealUin());
  record["after_contacts"] = Join(Listed(im));
  zarnim::Contact aliased;
  aliased.ParseFromString(im->GetContactByZarnimId(kAliased));
  record["after_alias"] = aliased.remark();
  zarnim::Contact aliased_after;
  aliased_after.ParseFromString(im->GetContactByZarnimId(kAliasedAfter));
  record["after_alias_on"] = aliased_after.remark();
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

// A start after a crash over a missing store: the process ended without `Uninit` once its
// download and a sync were done, leaving the account marked complete with the sync's key, and the
// store is gone. The next start's download must bring every contact of the server again from the
// first page: "crash_download" is its code, "crash_missing" how many of the server's contacts it
// does not list.
void CrashedStart(const std::string& dir, SweepRecord& record) {
  Step("start after a crash");
  Waiter wait;
  const std::string cache = dir + "/zarnim_cache/" + kApp;
  {
    const FixtureCalls own;
    // The server's contacts in one page, and a sync with nothing new: the step costs the sweep
    // one commit of the contacts.
    std::vector<zarn::CmdItem> contacts;
    for (int i = 0; i < kPages * kPageSize; ++i) {
      contacts.push_back(ImContactCmd(ContactId(i), "again " + ContactId(i)));
    }
    FakeService& service = FakeService::Instance();
    service.AnswerCmdid(kApp, kImInitCmdid, FakeReply::Response(ImInitPage(contacts, "", "max")));
    service.AnswerCmdid(kApp, kImSyncCmdid, FakeReply::Response(ImSyncPage({}, "sync-2")));
    qorv::IniFile account;
    account.open(cache + "/im_account.ini");
    account.set("kImKeyZarnImInitComplete", "true");
    account.set("kImKeyImSyncKey", qorv::base64_encode("sync-1"));
    account.commit();
    account.close();
    std::filesystem::remove(cache + "/main.sqlite");
  }
  SweepImCallback heard;
  ZarnImAppInterface* im = GetImAppInterface(kApp);
  im->Init(dir);
  im->SetCallback(&heard);
  im->InitImContact();
  record["crash_download"] = wait.Code(heard.log, "download");
  const std::set<std::string> listed = Listed(im);
  im->Uninit();
  DestroyImAppInterface(kApp);
  int missing = 0;
  for (int i = 0; i < kPages * kPageSize; ++i) missing += listed.count(ContactId(i)) == 0 ? 1 : 0;
  record["crash_missing"] = std::to_string(missing);
}

// One life of both halves with the faults of a point (see `RunFaulty`).
class FaultyLife {
 public:
  FaultyLife(const std::string& dir, const SweepPoint& point, SweepRecord& record)
      : dir_(dir),
        point_(point),
        record_(record),
        call_(record),
        dev_param_(MakeDevInitParameter(dir)),
        log_path_(dir + "/zarn.log"),
        avatar_path_(dir + "/avatar.jpg") {}

  void Run() {
    std::ofstream(avatar_path_, std::ios::binary) << std::string(100000, 'a');
    AnswerEverything(false);
    // Without memory for good the library cannot report what it does; it must still neither
    // stop the process nor lose what it stored.
    wait_.starved = !Window() && point_.kind == SysCall::kAlloc && point_.persistent;
    record_["starved"] = wait_.starved ? "1" : "0";
    if (Window()) {
      SysFault::ArmWindow(point_.kind, point_.k, point_.window);
    } else {
      SysFault::Arm(point_.kind, point_.k, point_.persistent);
    }
    // An Init that cannot start says so in a level-4 line with its code, and nothing else.
    capture_.emplace(4, [](void (*write)(void*), void* data) {
      const FixtureCalls own;
      write(data);
    });
    DeviceDay();
    ImDay();
    if (Window()) GoOn();
    Stop();
    Begin("end");
    NoteLines(*capture_, record_);
    capture_.reset();
    record_["met"] = SysFault::Met() ? "1" : "0";
    const SysCallCounts counts = SysFault::Counts();
    for (int i = 0; i < kSysCallKinds; ++i) {
      record_[std::string("calls_") + SysCallName(static_cast<SysCall>(i))] =
          std::to_string(counts[i]);
    }
    record_["threads"] = std::to_string(SettledThreads());
    record_["fds"] = std::to_string(Entries("/proc/self/fd"));
    record_["open_files"] = OpenFiles();
    record_["locks"] = std::to_string(HeldLocks());
    std::set<std::string> stored;
    for (const Heard& heard : im_heard_.log.Events()) {
      if (heard.kind == "contact") stored.insert(heard.text);
    }
    record_["stored"] = Join(stored);
    Tally();
    RefusedStart();
  }

 private:
  bool Window() const { return point_.window.count() > 0; }

  // Notes the step that begins, with the calls of the point's kind made before it ("at_" and
  // its name), and under "met_in" the step in which the fault was first met.
  void Begin(const char* name) {
    if (SysFault::Met() && record_.count("met_in") == 0) record_["met_in"] = step_;
    step_ = name;
    std::string key = std::string("at_") + name;
    std::replace(key.begin(), key.end(), ' ', '_');
    record_[key] = std::to_string(SysFault::Counts()[static_cast<int>(point_.kind)]);
    Step(name);
  }

  void DeviceDay() {
    Begin("device Init");
    record_["dev_init"] = Owing(StartDevice(), &dev_line_owed_);
    wait_.quiet = !dev_started_;
    // Without the interface nothing of the device half runs, as after a failed Init.
    record_["dev_login"] = "none";
    if (dev_ != nullptr) {
      Begin("device login");
      record_["dev_login"] = DevLogin();
    }
    Begin("device requests");
    for (int i = 0; i < 2; ++i) {
      record_["dev_request" + std::to_string(i)] = DevRequest("request " + std::to_string(i));
    }
  }

  void ImDay() {
    Begin("IM Init");
    // The device's start, had it got that far, started the thread.
    record_["im_init"] = record_["dev_init"] == "0" ? StartIm() : Owing(StartIm(), &im_line_owed_);
    if (im_ == nullptr) {
      for (const char* op : {"im_login", "download", "text", "alias", "avatar"}) {
        record_[op] = "none";
      }
      return;
    }
    wait_.quiet = !im_started_;
    Begin("IM login");
    record_["im_login"] = ImOp("login", "StartImLogin", [this] { im_->StartImLogin(); });
    Begin("download");
    record_["download"] = ImOp("download", "InitImContact", [this] { im_->InitImContact(); });
    FakeService& service = FakeService::Instance();
    const std::size_t syncs_before = service.Requests(kApp).size();
    Begin("sync");
    call_("StartImSync", [this] { im_->StartImSync(3, 7); });
    // The page's work runs on the IM request looper ahead of what is asked after it.
    wait_.Until([&] { return service.Requests(kApp).size() > syncs_before; });
    service.WaitIdle();
    Begin("text message");
    const std::string to = "c-0001";
    const std::string text = "hello";
    const std::string text_id =
        call_("SendImTextMsg", [&] { return im_->SendImTextMsg(to, text); });
    if (!text_id.empty()) owed_.Owe("text " + text_id);
    record_["text"] = text_id.empty() ? "not-queued" : wait_.Code(im_heard_.log, "text " + text_id);
    Begin("alias");
    record_["alias"] = Alias(kAliased, kAlias);
    Begin("avatar upload");
    record_["avatar"] =
        ImOp("avatar", "UploadImAvatarFile", [this] { im_->UploadImAvatarFile(avatar_path_); });
  }

  // Once the window has closed each half goes on as after any failed request; a window that
  // opened meanwhile is waited out and the round made again.
  void GoOn() {
    for (int round = 1; round <= 2; ++round) {
      Begin("the window's end");
      wait_.Until([] { return !SysFault::WindowOpen(); }, point_.window);
      const bool open = SysFault::WindowOpen();
      const bool met = SysFault::Met();
      GoOnRound(round);
      record_["on_rounds"] = std::to_string(round);
      record_["on_clear"] = !open && SysFault::Met() == met ? "1" : "0";
      if (record_["on_clear"] == "1") return;
    }
  }

  void GoOnRound(int round) {
    wait_.quiet = false;
    Begin("goes on: device");
    // The application starts each half again: a start that failed for lack of memory may not
    // have been able to say so, and a second one while started changes nothing.
    record_["on_dev_init"] = StartDevice(&dev_line_owed_);
    if (dev_line_owed_) record_["dev_init"] = "unsaid";
    record_["on_dev_login"] = dev_started_ ? DevLogin() : "not-started";
    record_["on_dev_request"] = dev_started_ ? DevRequest("after the window") : "not-started";
    Begin("goes on: IM");
    record_["on_im_init"] = StartIm(&im_line_owed_);
    if (im_line_owed_) record_["im_init"] = "unsaid";
    for (const char* op : {"on_im_login", "on_download", "on_sync", "on_alias"}) {
      record_[op] = "not-started";
    }
    if (im_started_) {
      record_["on_im_login"] = ImOp("login", "StartImLogin", [this] { im_->StartImLogin(); });
      record_["on_download"] = ImOp("download", "InitImContact", [this] { im_->InitImContact(); });
      record_["on_sync"] = Sync(round);
      const std::size_t oplogs = Requests(kImOplogCmdid);
      record_["on_alias"] = Alias(kAliasedAfter, kSweepAliasAfter);
      record_["on_alias_sent"] = Requests(kImOplogCmdid) > oplogs ? "1" : "0";
    }
    for (const char* op :
         {"on_dev_login", "on_dev_request", "on_im_login", "on_download", "on_alias"}) {
      if (record_[op] == "none") record_["on_unreported"] += std::string(op) + " ";
    }
  }

  void Stop() {
    Begin("IM Uninit");
    if (im_ != nullptr) {
      call_("Uninit", [this] { im_->Uninit(); });
      call_("DestroyImAppInterface", [this] { DestroyImAppInterface(app_); });
    }
    Begin("device Uninit");
    if (dev_ != nullptr) {
      call_("Uninit", [this] { dev_->Uninit(); });
      call_("DestroyZarnDevInterface", [this] { DestroyZarnDevInterface(dev_); });
    }
    // A shortage that met the stop lasts its span, as it would.
    if (Window()) wait_.Until([] { return !SysFault::WindowOpen(); }, point_.window);
    SysFault::Disarm();
  }

  // Gets the device interface if there is none, registers the callback and starts the half: the
  // code with which its Init failed, "0", or "no-interface".
  // A start of the process made before the SDK's redelivery thread runs (the thread's own start
  // needs memory) that fails in the window cannot have its line written once memory returns: it
  // owes it to the next start of either half, which starts the thread, or to the object's next
  // Init, which writes it first. `failure` "unsaid" is then "owed".
  std::string Owing(const std::string& failure, bool* owed) {
    if (failure != "unsaid" || !Window()) return failure;
    *owed = true;
    return "owed";
  }

  // `owed`, when given and set: a line of an earlier start of the half that this one must write
  // first; cleared when it did.
  std::string StartDevice(bool* owed = nullptr) {
    if (dev_ == nullptr) {
      dev_ = call_("GetZarnDevInterface", [] { return GetZarnDevInterface(); });
      if (dev_ == nullptr) return "no-interface";
      call_("InitLog", [this] { dev_->InitLog(log_path_, 2); });
    }
    call_("SetCallback", [this] { dev_->SetCallback(&dev_callback_); });
    call_("Init", [this] { dev_->Init(dev_param_); });
    return Started(kDevStartCodes, dev_->GetRealUin() != 0, &dev_started_, owed);
  }

  std::string StartIm(bool* owed = nullptr) {
    if (im_ == nullptr) {
      im_ = call_("GetImAppInterface", [this] { return GetImAppInterface(app_); });
      if (im_ == nullptr) return "no-interface";
    }
    call_("Init", [this] { im_->Init(dir_); });
    const std::string failure = Started(kImStartCodes, im_->GetRealUin() != 0, &im_started_, owed);
    call_("SetCallback", [this] { im_->SetCallback(&im_heard_); });
    return failure;
  }

  // The code with which the Init just called failed (among `codes`), "0" when it started, or
  // "unsaid" when it did not start (`running`, what the half's uin, which the first life saved,
  // tells the test) and no line said so.
  std::string Started(const std::vector<int>& codes, bool running, bool* started,
                      bool* owed = nullptr) {
    // A start that failed while memory stays short says so once memory returns.
    if (!running && Window()) {
      wait_.Until([&] { return FailureCode(*capture_, codes) != "0"; }, point_.window);
    }
    // A line owed by an earlier start comes once a start has the thread running, of either half.
    const bool owed_here = owed != nullptr && *owed;
    for (auto [line_owed, of] :
         {std::pair{&dev_line_owed_, &kDevStartCodes}, std::pair{&im_line_owed_, &kImStartCodes}}) {
      if (*line_owed && FailureCode(*capture_, *of) != "0") *line_owed = false;
    }
    std::string failure = InitFailure(*capture_, codes, record_);
    // The owed line came first: a start that runs failed no more.
    if (owed_here && running) failure = "0";
    if (failure == "0" && !running) failure = "unsaid";
    *started = failure == "0";
    return failure;
  }

  // The code of the device login's report.
  std::string DevLogin() {
    const auto logins = [this] { return dev_callback_.heard.Events(DevEvent::Kind::kLogin); };
    const std::size_t before = logins().size();
    call_("StartDevLogin", [this] { dev_->StartDevLogin(); });
    // Started or not, the call owes one report.
    owed_.Owe("dev_login");
    return wait_.Report([&] { return logins().size() > before; })
               ? std::to_string(logins()[before].code)
               : "none";
  }

  // The error code of a device request's result, or "not-sent" for task id 0.
  std::string DevRequest(const std::string& body) {
    ZarnDevRequest request;
    request.set_cmdid(kDevEchoCmdid);
    request.set_url(kDevEchoCgi);
    request.set_crypto_algo(1);
    request.set_body(body);
    const unsigned int taskid =
        dev_ == nullptr ? 0
                        : call_("SendDevRequest", [&] { return dev_->SendDevRequest(request); });
    if (taskid == 0) return "not-sent";
    owed_.Owe("dev_request " + std::to_string(taskid));
    std::string code = "none";
    wait_.Report([&] {
      for (const DevEvent& event : dev_callback_.heard.Events(DevEvent::Kind::kResponse)) {
        if (event.taskid == taskid) code = std::to_string(event.code);
      }
      return code != "none";
    });
    return code;
  }

  // Calls the IM export `name` (`op`), whose report is about `about`, and returns its code.
  template <typename Op>
  std::string ImOp(const std::string& about, const char* name, Op op) {
    const std::size_t before =
        im_heard_.log.Count([&about](const Heard& heard) { return About(heard) == about; });
    call_(name, op);
    owed_.Owe(about);
    return wait_.Code(im_heard_.log, about, before);
  }

  std::string Alias(const std::string& id, const std::string& alias) {
    return ImOp("alias " + id, "UpdateContactAlias", [&] { im_->UpdateContactAlias(id, alias); });
  }

  // A sync asked for after the window: "reported" once its request went out and the contacts
  // of its page were reported, else "none", or "not-sent" when no request went out.
  std::string Sync(int round) {
    std::vector<zarn::CmdItem> cmds;
    std::set<std::string> ids;
    for (int i = 0; i < kContactsAfter; ++i) {
      const std::string id = "g" + std::to_string(round) + "-" + std::to_string(i);
      cmds.push_back(ImContactCmd(id, "after " + id));
      ids.insert(id);
    }
    FakeService::Instance().AnswerCmdid(
        kApp, kImSyncCmdid,
        FakeReply::Response(ImSyncPage(cmds, "sync-" + std::to_string(round + 1))));
    const std::size_t before = Requests(kImSyncCmdid);
    call_("StartImSync", [this] { im_->StartImSync(3, 7); });
    const auto all_heard = [&] {
      std::size_t heard = 0;
      for (const Heard& event : im_heard_.log.Events()) {
        heard += event.kind == "contact" && ids.count(event.text) > 0 ? 1 : 0;
      }
      return heard >= ids.size();
    };
    if (wait_.Report([&] { return Requests(kImSyncCmdid) > before && all_heard(); })) {
      return "reported";
    }
    return Requests(kImSyncCmdid) > before ? "none" : "not-sent";
  }

  // The requests of the IM id with `cmdid` the service has had.
  static std::size_t Requests(unsigned int cmdid) {
    std::size_t count = 0;
    for (const FakeRequest& request : FakeService::Instance().Requests(kApp)) {
      count += request.cmdid == cmdid ? 1 : 0;
    }
    return count;
  }

  // Both halves started once more, without faults, on a work directory that another process
  // holds: each start is refused, and each call with a report answers once, with the half's
  // not-started code ("none" when it stays silent). Apart from the life above: its
  // calls are not counted, and it leaves nothing in the work directory.
  void RefusedStart() {
    // Not a step of the life, whose starts place the windows.
    Step("refused start");
    const FixtureCalls own;
    const std::string dir = dir_ + "/refused";
    const ZarnDevInitParameter param = MakeDevInitParameter(dir);
    std::filesystem::create_directories(dir + "/zarn_cache/" + param.zarn_sn());
    std::filesystem::create_directories(dir + "/zarnim_cache/" + app_);
    {
      const OtherProcessHold dev_hold(dir + "/zarn_cache/" + param.zarn_sn());
      const OtherProcessHold im_hold(dir + "/zarnim_cache/" + app_);
      CaptureAppender capture(4);
      SweepDevCallback dev_heard;
      ZarnDevInterface* dev = call_("GetZarnDevInterface", [] { return GetZarnDevInterface(); });
      if (dev != nullptr) {
        call_("SetCallback", [&] { dev->SetCallback(&dev_heard); });
        call_("Init", [&] { dev->Init(param); });
        record_["refused_dev_init"] = FailureCode(capture, {kZarnDevErrWorkDirBusy});
        const auto told = [this, &dev_heard](DevEvent::Kind kind, std::size_t before) {
          wait_.Until([&] { return dev_heard.heard.Events(kind).size() > before; });
          const std::vector<DevEvent> events = dev_heard.heard.Events(kind);
          return events.size() == before + 1 ? std::to_string(events.back().code)
                 : events.size() == before   ? std::string("none")
                                             : std::string("more than once");
        };
        call_("StartDevLogin", [&] { dev->StartDevLogin(); });
        record_["refused_dev_login"] = told(DevEvent::Kind::kLogin, 0);
        call_("Logout", [&] { dev->Logout(); });
        record_["refused_dev_logout"] = told(DevEvent::Kind::kLogout, 0);
        ZarnDevRequest request;
        request.set_cmdid(kDevEchoCmdid);
        request.set_url(kDevEchoCgi);
        record_["refused_dev_request"] =
            call_("SendDevRequest", [&] { return dev->SendDevRequest(request); }) == 0 ? "not-sent"
                                                                                       : "sent";
        call_("DestroyZarnDevInterface", [&] { DestroyZarnDevInterface(dev); });
      }
      SweepImCallback im_heard;
      ZarnImAppInterface* im =
          call_("GetImAppInterface", [this] { return GetImAppInterface(app_); });
      if (im != nullptr) {
        call_("Init", [&] { im->Init(dir); });
        record_["refused_im_init"] = FailureCode(capture, {kZarnImErrWorkDirBusy});
        call_("SetCallback", [&] { im->SetCallback(&im_heard); });
        const std::pair<const char*, std::function<void()>> calls[] = {
            {"login", [&] { im->StartImLogin(); }},
            {"download", [&] { im->InitImContact(); }},
            {"alias", [&] { im->UpdateContactAlias(kAliased, kAlias); }},
            {"avatar", [&] { im->UploadImAvatarFile(avatar_path_); }},
        };
        for (const auto& [kind, call] : calls) {
          const std::size_t before = im_heard.log.Events().size();
          call_(kind, call);
          wait_.Until([&] { return im_heard.log.Events().size() > before; });
          const std::vector<Heard> events = im_heard.log.Events();
          record_[std::string("refused_") + kind] =
              events.size() == before + 1 && events.back().kind == kind
                  ? std::to_string(events.back().code)
              : events.size() == before ? "none"
                                        : "more than once";
        }
        call_("Uninit", [&] { im->Uninit(); });
        call_("DestroyImAppInterface", [this] { DestroyImAppInterface(app_); });
      }
    }
    std::error_code error;
    std::filesystem::remove_all(dir, error);
  }

  // What was heard against what the calls owe; after the stops nothing more comes.
  void Tally() {
    for (const Heard& heard : im_heard_.log.Events()) {
      if (heard.kind != "contact") owed_.Heard(About(heard));
    }
    for (const DevEvent& event : dev_callback_.heard.Events()) {
      if (event.kind == DevEvent::Kind::kLogin) owed_.Heard("dev_login");
      if (event.kind == DevEvent::Kind::kResponse) {
        owed_.Heard("dev_request " + std::to_string(event.taskid));
      }
    }
    const std::string beyond = owed_.Beyond();
    if (!beyond.empty()) record_["beyond"] = beyond;
  }

  const std::string dir_;
  const SweepPoint point_;
  SweepRecord& record_;
  Exports call_;
  Waiter wait_;
  // The arguments are the test's own: made before a call, so that only the export's work is
  // counted.
  const ZarnDevInitParameter dev_param_;
  const std::string app_ = kApp;
  const std::string log_path_;
  const std::string avatar_path_;
  SweepDevCallback dev_callback_;
  SweepImCallback im_heard_;
  std::optional<CaptureAppender> capture_;
  ZarnDevInterface* dev_ = nullptr;
  ZarnImAppInterface* im_ = nullptr;
  bool dev_started_ = false;
  bool im_started_ = false;
  // The codes of a failed start's line.
  const std::vector<int> kDevStartCodes = {kZarnDevErrNoLooper, kZarnDevErrWorkDirBusy,
                                           kZarnDevErrAccountUnavailable, kZarnDevErrNoMemory};
  const std::vector<int> kImStartCodes = {kZarnImErrWorkDirBusy, kZarnImErrAccountUnavailable,
                                          kZarnImErrNoLooper, kZarnImErrNoMemory};
  // A failed start's line owed to a later start.
  bool dev_line_owed_ = false;
  bool im_line_owed_ = false;
  Ledger owed_;
  const char* step_ = "setup";
};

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

SweepRecord RunFaulty(const std::string& dir, const SweepPoint& point) {
  SweepRecord record;
  {
    // The thread's own work is the test's; only the exports' is counted (see `Exports`).
    const FixtureCalls own;
    FaultyLife life(dir, point, record);
    life.Run();
  }
  ReadBack(dir, record);
  CrashedStart(dir, record);
  return record;
}

}  // namespace zarn_test
