// Injected I/O faults under the IM core object's exports: the account's saves failing at each of
// their steps, SQLite's writes and syncs of "main.sqlite" and its journal failing while a page
// of contacts is committed, while the database opens or while an alias or a deletion is stored,
// special files beside it and a lock held on it elsewhere. Each failure is logged at level 4 and
// a new start finds what the files held before, or, where only a folder's sync failed, what the
// save wrote.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/zarn_result_codes.h"
#include "qorv/base64.h"
#include "qorv/ini_file.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/io_fault.h"
#include "tests/support/kept_objects.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_clock.h"
#include "tests/support/wait_ceiling.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;

constexpr char kApp[] = "app-io-fault";
using zarn_test::kImAuthCmdid;
using zarn_test::kImInitCmdid;
using zarn_test::kImOplogCmdid;
using zarn_test::kImProfileCmdid;
using zarn_test::kImSyncCmdid;
constexpr unsigned long kUin = 4294967301UL;

const char* StepName(zarn_test::IoStep step) {
  switch (step) {
    case zarn_test::IoStep::kMkstemp:
      return "mkstemp";
    case zarn_test::IoStep::kWrite:
      return "write";
    case zarn_test::IoStep::kFsync:
      return "fsync";
    case zarn_test::IoStep::kRename:
      return "rename";
    case zarn_test::IoStep::kOpen:
      return "open";
    case zarn_test::IoStep::kMkdir:
      return "mkdir";
  }
  return "";
}

// A fault of SQLite's writes or syncs of a page, after `succeed_first` of them went through.
struct StoreFault {
  const char* name;
  zarn_test::SqliteFile file;
  zarn_test::SqliteOp op;
  int succeed_first;
  int fail_times = -1;  // negative: every matching call after the first ones
};

// Reports, each as its name and code; the login's also runs `on_login` first.
class Reports : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  void OnImLoginComplete(int error) override {
    if (on_login) on_login();
    Add("login " + std::to_string(error));
  }
  void OnInitContactsComplete(int error) override { Add("init " + std::to_string(error)); }
  void OnContactUpdate(int type, const std::string& id, const std::string&) override {
    Add("contact " + std::to_string(type) + " " + id);
  }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string& alias) override {
    Add("alias " + std::to_string(error) + " " + id + " " + alias);
  }
  void OnReceiveCertainMessage(unsigned int, const ParsedImAppMessage& message) override {
    Add("message " + message.fromzarnimid() + " " + message.content());
  }

  std::function<void()> on_login;
};

class ImIoFaultTest : public ::testing::Test {
 protected:
  explicit ImIoFaultTest(std::string app = kApp) : app_(std::move(app)) {}
  void SetUp() override {
    // Before any "main.sqlite" is opened, so that every connection of the test can meet a fault.
    zarn_test::InstallSqliteFaultVfs();
    service().Reset();
    im_ = GetImAppInterface(app_);
  }
  // The object stops before what the cases registered with it or with the service goes (`kept_`
  // is a member): a case that fails a wait returns with reports on their way.
  void TearDown() override { DestroyImAppInterface(app_); }
  FakeService& service() { return FakeService::Instance(); }
  std::string CacheDir(const std::string& app) const {
    return dir_.path() + "/zarnim_cache/" + app;
  }
  std::string CacheDir() const { return CacheDir(app_); }
  std::string DbFile() const { return CacheDir() + "/main.sqlite"; }
  std::string AccountFile() const { return CacheDir() + "/im_account.ini"; }
  // "<id>=<nickname>" of each stored contact, by id; with `remarks`, "=<remark>" after it.
  std::vector<std::string> Contacts(bool remarks = false) {
    zarn_test::RawSqlite db(DbFile());
    std::vector<std::string> rows;
    for (auto& row :
         db.Query("SELECT zarnimid, nickname, remark FROM ContactDB ORDER BY zarnimid")) {
      rows.push_back(row[0] + "=" + qorv::base64_decode(row[1]) +
                     (remarks ? "=" + qorv::base64_decode(row[2]) : ""));
    }
    EXPECT_EQ(db.Query("PRAGMA integrity_check"), (std::vector<std::vector<std::string>>{{"ok"}}));
    return rows;
  }
  // One contact download of `im` whose only page holds `contacts`; returns once `outcome` was
  // reported.
  void Download(ZarnImAppInterface* im, const std::string& app, Reports* reports,
                const std::vector<std::pair<std::string, std::string>>& contacts,
                const std::string& outcome = "init 0") {
    service().AnswerCmdid(app, kImInitCmdid,
                          FakeReply::Response(zarn_test::ImInitPage(
                              zarn_test::ImContactCmds(contacts), "cur", "max")));
    im->InitImContact();
    ASSERT_TRUE(reports->WaitFor(outcome));
    ASSERT_TRUE(service().WaitIdle());
  }
  void Download(Reports* reports, const std::vector<std::pair<std::string, std::string>>& contacts,
                const std::string& outcome = "init 0") {
    Download(im_, app_, reports, contacts, outcome);
  }
  std::size_t RequestsOtherThan(unsigned int cmdid, const std::string& app) const {
    std::size_t count = 0;
    for (const auto& request : FakeService::Instance().Requests(app))
      count += request.cmdid != cmdid;
    return count;
  }
  std::size_t RequestsOtherThan(unsigned int cmdid) const { return RequestsOtherThan(cmdid, app_); }

  const std::string app_;
  zarn_test::TempDir dir_;
  ZarnImAppInterface* im_ = nullptr;
  zarn_test::KeptObjects kept_;
};

// An account file that is there and cannot be opened or read now: the start fails, says why
// and with which code, and changes nothing; the next start has the same device id and uin.
TEST_F(ImIoFaultTest, AnAccountThatCannotBeOpenedNowFailsTheStartAndIsLeftAsItIs) {
  im_->Init(dir_.path());
  im_->Uninit();
  {
    // A login's result, as the account keeps it.
    qorv::IniFile file;
    file.open(AccountFile());
    file.set("kImKeyZarnImUin", std::to_string(kUin));
    ASSERT_TRUE(file.commit());
  }
  const std::string device_id = zarn_test::AccountValue(AccountFile(), "kImKeyDeviceid");
  ASSERT_FALSE(device_id.empty());
  const std::string saved = zarn_test::ReadFile(AccountFile());
  const std::vector<std::string> listing = zarn_test::TreeListing(dir_.path());
  for (int error : {EMFILE, ENFILE, ENOMEM, EIO, EACCES, EINTR}) {
    SCOPED_TRACE(std::strerror(error));
    zarn_test::CaptureAppender capture(4);
    {
      zarn_test::ScopedIoFailure failure(zarn_test::IoStep::kOpen, error, "/im_account.ini");
      im_->Init(dir_.path());
    }
    EXPECT_EQ(im_->AppAccount(), nullptr);
    EXPECT_EQ(im_->GetRealUin(), 0u);
    EXPECT_TRUE(capture.contains(std::string(std::strerror(error)) + " (errno " +
                                 std::to_string(error) + "); Init fails with -416"));
    EXPECT_EQ(zarn_test::TreeListing(dir_.path()), listing);
    EXPECT_EQ(zarn_test::ReadFile(AccountFile()), saved);
  }
  // What the failed starts did is undone: the next one starts as usual.
  im_->Init(dir_.path());
  EXPECT_NE(im_->AppAccount(), nullptr);
  EXPECT_EQ(im_->GetRealUin(), kUin);
  im_->Uninit();
  EXPECT_EQ(zarn_test::AccountValue(AccountFile(), "kImKeyDeviceid"), device_id);
}

// A cache directory that is there already, left open to others, is made the user's alone; also
// when making it answers that it cannot (as a library may for a directory that is there), the
// id runs from it and not from memory.
TEST_F(ImIoFaultTest, ACacheDirectoryThatIsThereAlreadyIsUsedAndMadeOwnerOnly) {
  for (bool mkdir_fails : {false, true}) {
    SCOPED_TRACE(mkdir_fails ? "mkdir fails" : "mkdir works");
    std::filesystem::create_directories(CacheDir());
    ASSERT_EQ(::chmod(CacheDir().c_str(), 0755), 0);
    zarn_test::CaptureAppender capture(4);
    {
      std::optional<zarn_test::ScopedIoFailure> failure;
      if (mkdir_fails) failure.emplace(zarn_test::IoStep::kMkdir, EACCES);
      im_->Init(dir_.path());
    }
    EXPECT_NE(im_->AppAccount(), nullptr);
    EXPECT_FALSE(capture.contains("cannot be used"))
        << ::testing::PrintToString(capture.messages());
    EXPECT_EQ(zarn_test::FileMode(CacheDir()), 0700);
    im_->Uninit();
    EXPECT_FALSE(zarn_test::AccountValue(AccountFile(), "kImKeyDeviceid").empty());
  }
}

// A login whose keys cannot be saved is still reported as a success (the session is live for
// this run); the failed save is logged with its reason and the file keeps what it held, or, when
// only its folder could not be synced, holds the new keys; the next save writes them again.
TEST_F(ImIoFaultTest, AFailedAccountSaveIsLoggedAndWrittenAgainOnceTheDiskWorks) {
  const std::string folder = "/zarnim_cache/" + app_;
  struct Case {
    zarn_test::IoStep step;
    int error;
    std::string path;  // the end of the paths whose step fails; "" for every path
    // Only the folder's sync failed: the file holds the login's keys, which a power loss may
    // take.
    bool replaced;
  };
  const Case kCases[] = {
      {zarn_test::IoStep::kMkstemp, EROFS, "", false},
      {zarn_test::IoStep::kWrite, ENOSPC, "", false},
      {zarn_test::IoStep::kFsync, EIO, "", false},
      {zarn_test::IoStep::kRename, EACCES, "", false},
      {zarn_test::IoStep::kOpen, EIO, folder, true},
      {zarn_test::IoStep::kFsync, EIO, folder, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(StepName(c.step) + c.path);
    service().Reset();
    std::filesystem::remove_all(CacheDir());
    im_->Init(dir_.path());
    im_->Uninit();
    const std::string before = zarn_test::ReadFile(AccountFile());
    ASSERT_NE(before.find("kImKeyDeviceid"), std::string::npos);

    struct Login {
      Reports reports;
      std::optional<zarn_test::ScopedIoFailure> failure;
      std::string during;
    };
    Login& login = kept_.Make<Login>();
    Reports& reports = login.reports;
    // The fault lasts from the login reply's arrival to its report: the save of the login's
    // keys falls inside, the profile's after it.
    service().AnswerCmdid(kApp, kImAuthCmdid, [&login, c](const FakeRequest&) {
      login.failure.emplace(c.step, c.error, c.path);
      return FakeReply::Response(zarn_test::ImAuthReply(kUin, "im-id"));
    });
    reports.on_login = [&login, file = AccountFile()] {
      login.during = zarn_test::ReadFile(file);
      login.failure.reset();
    };
    service().AnswerCmdid(kApp, kImProfileCmdid,
                          FakeReply::Response(zarn_test::ImProfileReply("Nick")));
    zarn_test::CaptureAppender capture(4);
    im_->Init(dir_.path());
    im_->SetCallback(&reports);
    im_->StartImLogin();
    ASSERT_TRUE(reports.WaitFor("login 0"));
    ASSERT_TRUE(service().WaitUntil([&] {
      zarnim::UserProfileInfo profile;
      return profile.ParseFromString(im_->GetImProfile()) && profile.nickname() == "Nick";
    }));
    ASSERT_TRUE(service().WaitIdle());
    EXPECT_EQ(reports.Events(), std::vector<std::string>{"login 0"});
    EXPECT_TRUE(capture.contains("im_account.ini failed: " + std::string(std::strerror(c.error))));
    if (c.replaced) {
      EXPECT_NE(login.during.find(std::to_string(kUin)), std::string::npos);
    } else {
      EXPECT_EQ(login.during, before);
    }
    im_->Uninit();
    // Saved again once the disk works: the next start finds the login's keys.
    const std::string after = zarn_test::ReadFile(AccountFile());
    EXPECT_NE(after.find(std::to_string(kUin)), std::string::npos);
    EXPECT_NE(after.find("kImKeyZarnImNickname"), std::string::npos);
  }
}

// A page of contacts whose commit fails at any point leaves the database as it was: the failure
// is logged at level 4, nothing of the page is reported, and the download ends with
// kZarnImErrNotStored instead of a success, neither done nor followed by a sync, so that the next
// one stores the page into a sound file.
TEST_F(ImIoFaultTest, AFailedPageCommitEndsTheDownloadAndTheNextOneStoresThePage) {
  const StoreFault kCases[] = {
      {"journal write", zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kWrite, 0},
      {"journal sync", zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kSync, 0},
      {"first database page", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite, 0},
      {"second database page", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite, 1},
      {"database sync", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kSync, 0},
  };
  // Enough contacts that the page spans several database pages.
  std::vector<std::pair<std::string, std::string>> page;
  for (int i = 0; i < 200; ++i) {
    page.emplace_back("n" + std::to_string(1000 + i), std::string(100, 'x'));
  }
  page.emplace_back("u1", "Changed");
  for (const StoreFault& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    Reports& first = kept_.Make<Reports>();
    im_->Init(dir_.path());
    im_->SetCallback(&first);
    Download(&first, {{"u1", "One"}, {"u2", "Two"}});
    im_->Uninit();
    ASSERT_EQ(Contacts(), (std::vector<std::string>{"u1=One", "u2=Two"}));

    Reports& second = kept_.Make<Reports>();
    zarn_test::CaptureAppender capture(4);
    im_->Init(dir_.path());
    im_->SetCallback(&second);
    const std::string not_stored = "init " + std::to_string(kZarnImErrNotStored);
    const std::size_t others = RequestsOtherThan(kImInitCmdid);
    {
      zarn_test::ScopedSqliteFault fault(c.file, c.op, c.succeed_first);
      Download(&second, page, not_stored);
      EXPECT_GT(fault.failures(), 0);
    }
    // A write that fails before the commit rolls the page back; one that fails in it, the
    // commit.
    EXPECT_TRUE(capture.contains("batch commit on " + CacheDir() + "/main.sqlite failed") ||
                capture.contains("the page is rolled back"));
    EXPECT_EQ(second.Events(), std::vector<std::string>{not_stored});
    // The download is not done and no sync followed it: the next one brings the page again.
    EXPECT_EQ(RequestsOtherThan(kImInitCmdid), others);
    second.Clear();
    Download(&second, page);
    im_->Uninit();
    const std::vector<std::string> contacts = Contacts();
    EXPECT_EQ(contacts.size(), page.size() + 1);
    EXPECT_NE(std::find(contacts.begin(), contacts.end(), "u1=Changed"), contacts.end());
    std::filesystem::remove_all(CacheDir());
  }
}

// A sync page whose contact cannot be written ends the run before its key is stored: the next
// sync fetches the page again and stores the contact, instead of the change being lost behind
// an advanced key.
TEST_F(ImIoFaultTest, AFailedSyncWriteKeepsTheKeySoTheNextSyncStoresTheContact) {
  Reports& reports = kept_.Make<Reports>();
  im_->Init(dir_.path());
  im_->SetCallback(&reports);
  Download(&reports, {{"u1", "One"}});
  // The sync that follows the download has had its (failed) answer before the page is offered.
  ASSERT_TRUE(service().WaitUntil([&] { return RequestsOtherThan(kImInitCmdid) == 1; }));
  const std::string key_before = zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey");
  service().AnswerCmdid(
      kApp, kImSyncCmdid,
      FakeReply::Response(zarn_test::ImSyncPage({zarn_test::ImContactCmd("u2", "Two")}, "k2")));
  {
    zarn_test::CaptureAppender capture(4);
    zarn_test::ScopedSqliteFault fault(zarn_test::SqliteFile::kJournal,
                                       zarn_test::SqliteOp::kWrite);
    im_->StartImSync(3, 7);
    ASSERT_TRUE(service().WaitUntil([&] {
      return capture.contains("sync ended with " + std::to_string(kZarnImErrNotStored));
    }));
    EXPECT_GT(fault.failures(), 0);
  }
  EXPECT_EQ(zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey"), key_before);
  im_->StartImSync(3, 7);
  ASSERT_TRUE(reports.WaitFor("contact 1 u2"));
  // The key is stored after the page's reports.
  EXPECT_TRUE(service().WaitUntil([&] {
    return zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey") == qorv::base64_encode("k2");
  }));
  im_->Uninit();
  EXPECT_EQ(Contacts(), (std::vector<std::string>{"u1=One", "u2=Two"}));
}

// A sync page of additions, changes, deletions and a message whose store fails at any point,
// before its commit or in it: none of its changes is stored or reported, so the store is never
// one the server did not have (a deletion without the additions of its page), and the key stays,
// so the next sync brings the page again and stores it whole. Its message, which is no stored
// change, is told either way, in its place after the page's changes.
TEST_F(ImIoFaultTest, ASyncPageWhoseStoreFailsPartWayStoresNoneOfItAndKeepsTheKey) {
  const StoreFault kCases[] = {
      {"first journal write", zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kWrite, 0},
      {"second journal write", zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kWrite, 1},
      {"journal sync", zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kSync, 0},
      {"first database write", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite, 0},
      {"fourth database write", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite, 3},
      {"ninth database write", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite, 8},
      {"database sync", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kSync, 0},
      // The page's transaction cannot begin, and the file works again at once: its writes must
      // not each commit alone.
      {"the transaction's beginning", zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kLock, 0,
       1},
  };
  zarn::AddMsgCmd message;
  message.set_fromusername("u9");
  message.set_msgtype(1);
  message.set_content("hi");
  zarn::ImDelContactCmd deletion;
  deletion.set_zarnimid("u1");
  // Additions first, a deletion and a change in the middle, more additions after them: enough
  // that the page's writes span several database pages and journal writes.
  std::vector<zarn::CmdItem> page;
  std::vector<std::string> stored_after{"u2=Changed", "u3=Three"};
  for (int i = 0; i < 100; ++i) {
    page.push_back(zarn_test::ImContactCmd("a" + std::to_string(100 + i), std::string(100, 'x')));
    stored_after.push_back("a" + std::to_string(100 + i) + "=" + std::string(100, 'x'));
  }
  zarn::CmdItem item;
  item.set_cmdid(4);
  item.set_cmdbuf(deletion.SerializeAsString());
  page.push_back(item);
  page.push_back(zarn_test::ImContactCmd("u2", "Changed"));
  item.set_cmdid(1);
  item.set_cmdbuf(message.SerializeAsString());
  page.push_back(item);
  for (int i = 0; i < 100; ++i) {
    page.push_back(zarn_test::ImContactCmd("b" + std::to_string(100 + i), std::string(100, 'y')));
    stored_after.push_back("b" + std::to_string(100 + i) + "=" + std::string(100, 'y'));
  }
  std::sort(stored_after.begin(), stored_after.end());
  const std::string not_stored = "sync ended with " + std::to_string(kZarnImErrNotStored);
  for (const StoreFault& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    std::filesystem::remove_all(CacheDir());
    Reports& reports = kept_.Make<Reports>();
    im_->Init(dir_.path());
    im_->SetCallback(&reports);
    Download(&reports, {{"u1", "One"}, {"u2", "Two"}, {"u3", "Three"}});
    // The sync that follows the download has had its (failed) answer before the page is offered.
    ASSERT_TRUE(service().WaitUntil([&] { return RequestsOtherThan(kImInitCmdid) == 1; }));
    const std::string key_before = zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey");
    service().AnswerCmdid(kApp, kImSyncCmdid,
                          FakeReply::Response(zarn_test::ImSyncPage(page, "k-page")));
    reports.Clear();
    {
      zarn_test::CaptureAppender capture(4);
      zarn_test::ScopedSqliteFault fault(c.file, c.op, c.succeed_first, EIO, c.fail_times);
      im_->StartImSync(3, 7);
      ASSERT_TRUE(service().WaitUntil([&] { return capture.contains(not_stored); }));
      EXPECT_GT(fault.failures(), 0);
    }
    EXPECT_EQ(reports.Events(), std::vector<std::string>{"message u9 hi"});
    EXPECT_EQ(zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey"), key_before);
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"u1=One", "u2=Two", "u3=Three"}));

    // The page again, on a sound disk: stored whole, reported in its order, the key after it.
    reports.Clear();
    im_->StartImSync(3, 7);
    ASSERT_TRUE(reports.WaitFor("contact 1 b199"));
    const std::vector<std::string> events = reports.Events();
    ASSERT_EQ(events.size(), page.size());
    EXPECT_EQ(events[100], "contact 3 u1");
    EXPECT_EQ(events[101], "contact 2 u2");
    EXPECT_EQ(events[102], "message u9 hi");
    EXPECT_TRUE(service().WaitUntil([&] {
      return zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey") ==
             qorv::base64_encode("k-page");
    }));
    im_->Uninit();
    EXPECT_EQ(Contacts(), stored_after);
  }
}

// The contact store of an application id whose files cannot be used or are slow to open, on
// an id of this suite's own.
class ImStoreFaultTest : public ImIoFaultTest {
 protected:
  ImStoreFaultTest() : ImIoFaultTest("app-store") {}

  // Runs `im`'s Init on a thread of its own; true once it returned within the bound. An Init
  // that stays blocked on a FIFO at `fifo` is let go on before the test ends.
  static bool InitReturns(ZarnImAppInterface* im, const std::string& path,
                          const std::string& fifo) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread init([&] {
      im->Init(path);
      returned.set_value();
    });
    const bool in_time = done.wait_for(zarn_test::kWaitCeiling) == std::future_status::ready;
    if (!in_time) {
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    init.join();
    return in_time;
  }
};

// A contact database that cannot be opened at Init leaves the id running without it, but its
// download is not done: while the file still cannot be opened, each download tries it once and
// ends with kZarnImErrNotStored, no sync follows and nothing is marked done. Once what kept it
// has passed (a lock, a descriptor limit, a failing disk), the next download opens it, without
// a new start, and stores the contacts.
TEST_F(ImStoreFaultTest, AContactStoreThatCannotBeOpenedIsOpenedByTheNextDownload) {
  struct Case {
    const char* name;
    std::string app;
    // Breaks what Init needs; what it returns lasts until the downloads that fail have run.
    std::function<std::optional<zarn_test::ScopedSqliteFault>(const std::string& dir)> fault;
    bool opens_later;           // the file is usable once the fault has passed
    bool counts_opens = false;  // the fault counts the attempts to open the file
  };
  const auto sqlite = [](zarn_test::SqliteFile file, zarn_test::SqliteOp op, int error = EIO) {
    return [file, op, error](const std::string&) {
      return std::optional<zarn_test::ScopedSqliteFault>(std::in_place, file, op, 0, error);
    };
  };
  const Case kCases[] = {
      {"a failing write", app_, sqlite(zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kWrite),
       true},
      {"a failing sync", app_, sqlite(zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kSync),
       true},
      {"a failing journal write", app_,
       sqlite(zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kWrite), true},
      {"no descriptor left", app_,
       sqlite(zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kOpen, EMFILE), true, true},
      {"a cache directory that cannot be made", app_,
       [](const std::string& dir) {
         std::ofstream(dir + "/zarnim_cache") << "a file where the cache directory goes";
         return std::optional<zarn_test::ScopedSqliteFault>();
       },
       false},
      {"an application id too long for a file name", "app-" + std::string(252, 'x'),
       [](const std::string&) { return std::optional<zarn_test::ScopedSqliteFault>(); }, false},
  };
  const std::string not_stored = "init " + std::to_string(kZarnImErrNotStored);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    service().Reset();
    std::filesystem::remove_all(dir_.path() + "/zarnim_cache");
    ZarnImAppInterface* im = GetImAppInterface(c.app);
    Reports& reports = kept_.Make<Reports>();
    {
      std::optional<zarn_test::ScopedSqliteFault> fault = c.fault(dir_.path());
      {
        zarn_test::CaptureAppender capture(4);
        im->Init(dir_.path());
        EXPECT_TRUE(capture.contains("initDb(" + CacheDir(c.app) + "/main.sqlite) failed"));
      }
      im->SetCallback(&reports);
      for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
        reports.Clear();
        zarn_test::CaptureAppender capture(4);
        Download(im, c.app, &reports, {{"u1", "One"}}, not_stored);
        EXPECT_EQ(service().Requests(c.app).size(), attempt);  // the init requests only
        EXPECT_EQ(reports.Events(), std::vector<std::string>{not_stored});
        EXPECT_TRUE(capture.contains("reopen(" + CacheDir(c.app) + "/main.sqlite) failed"));
        if (c.counts_opens) {
          // Tried once for the page, not once per statement.
          EXPECT_EQ(fault->failures(), static_cast<int>(attempt) + 1);
        }
      }
      if (c.opens_later) {
        EXPECT_NE(zarn_test::AccountValue(AccountFile(), "kImKeyZarnImInitComplete"), "true");
        EXPECT_EQ(zarn_test::AccountValue(AccountFile(), "kImKeyImSyncKey"), "");
      }
    }
    if (c.opens_later) {
      reports.Clear();
      Download(im, c.app, &reports, {{"u1", "One"}});
      EXPECT_EQ(zarn_test::AccountValue(AccountFile(), "kImKeyZarnImInitComplete"), "true");
      EXPECT_EQ(Contacts(), std::vector<std::string>{"u1=One"});
    }
    im->Uninit();
    if (c.app != app_) DestroyImAppInterface(c.app);
  }
}

// SQLite opens its journal and write-ahead log beside the database without asking: a FIFO there
// would block Init (and, through the process-wide table of databases, every other id) for ever,
// a link would be followed. They are kept aside like the database itself, whose contacts stay.
TEST_F(ImStoreFaultTest, ALinkOrFifoWhereSQLiteKeepsItsJournalNeitherBlocksNorIsFollowed) {
  const std::string target = dir_.file("elsewhere");
  std::ofstream(target) << "not the journal";
  struct Case {
    const char* suffix;
    bool fifo;  // else a link to `target`
  };
  const Case kCases[] = {{"-journal", true}, {"-journal", false}, {"-wal", true}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.suffix) + (c.fifo ? " FIFO" : " link"));
    service().Reset();
    std::filesystem::remove_all(CacheDir());
    Reports& reports = kept_.Make<Reports>();
    im_->Init(dir_.path());
    im_->SetCallback(&reports);
    Download(&reports, {{"u1", "One"}});
    im_->Uninit();
    const std::string side = DbFile() + c.suffix;
    if (c.fifo) {
      ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink(target, side);
    }

    ASSERT_TRUE(InitReturns(im_, dir_.path(), side));
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(CacheDir())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(std::string("main.sqlite") + c.suffix + ".unreadable-", 0) == 0) {
        aside.push_back(name);
      }
    }
    EXPECT_EQ(aside.size(), 1u);
    reports.Clear();
    im_->SetCallback(&reports);
    EXPECT_EQ(im_->GetAllImContact().size(), 1u);
    service().AnswerCmdid(
        app_, kImSyncCmdid,
        FakeReply::Response(zarn_test::ImSyncPage({zarn_test::ImContactCmd("u2", "Two")}, "k2")));
    im_->StartImSync(3, 7);
    ASSERT_TRUE(reports.WaitFor("contact 1 u2"));
    im_->Uninit();
    EXPECT_EQ(Contacts(), (std::vector<std::string>{"u1=One", "u2=Two"}));
  }
  EXPECT_EQ(zarn_test::ReadFile(target), "not the journal");
}

// One id's database that another process holds locked makes its Init wait (up to SQLite's busy
// timeout), but no other id's contact operations: those of the caller's thread and those of the
// request looper the ids share go on meanwhile, and the waiting open, let go before its time is
// up, succeeds.
TEST_F(ImStoreFaultTest, AContactDatabaseLockedElsewhereHoldsUpNoOtherId) {
  constexpr char kOther[] = "app-other";
  Reports& reports = kept_.Make<Reports>();
  im_->Init(dir_.path());
  im_->SetCallback(&reports);
  Download(&reports, {{"u1", "One"}});
  im_->Uninit();
  ZarnImAppInterface* other = GetImAppInterface(kOther);
  Reports& other_reports = kept_.Make<Reports>();
  other->Init(dir_.path());
  other->SetCallback(&other_reports);
  Download(other, kOther, &other_reports, {{"o1", "Uno"}});
  service().AnswerCmdid(kOther, kImOplogCmdid, FakeReply::Response(zarn_test::ImOplogReply()));

  std::optional<zarn_test::RawSqlite> holder(std::in_place, DbFile());
  holder->Exec("BEGIN EXCLUSIVE");
  zarn_test::CaptureAppender capture(1);
  std::thread init([&] { im_->Init(dir_.path()); });
  // Not fatal: the thread must be joined, and the other id stopped.
  EXPECT_TRUE(service().WaitUntil(
      [&] { return capture.contains("ZarnImdbManager::initDb(" + DbFile() + ")"); }));
  EXPECT_EQ(other->GetAllImContact().size(), 1u);
  other->UpdateContactAlias("o1", "Mine");
  EXPECT_TRUE(other_reports.WaitFor("alias 0 o1 Mine"));
  holder->Exec("COMMIT");
  holder.reset();
  init.join();

  // Had the other id waited for the open, the open would have run out of time.
  EXPECT_EQ(im_->GetAllImContact().size(), 1u);
  im_->Uninit();
  other->Uninit();
  DestroyImAppInterface(kOther);
}

// An alias or a deletion the server took but the disk did not store is tried again (on the
// queues' test clock), and what the application hears says what the store holds: an alias the
// store never took ends as kZarnImErrNotStored, a deletion is reported once it is stored.
TEST_F(ImStoreFaultTest, AnAliasOrDeletionTheDiskRefusesIsTriedAgainAndReportedAsStored) {
  zarn_test::ScopedManualClock clock;
  service().AnswerCmdid(app_, kImOplogCmdid, FakeReply::Response(zarn_test::ImOplogReply()));
  Reports& reports = kept_.Make<Reports>();
  im_->Init(dir_.path());
  im_->SetCallback(&reports);
  Download(&reports, {{"u1", "One"}, {"u2", "Two"}});
  reports.Clear();
  const auto oplogs = [&] {
    std::size_t count = 0;
    for (const auto& request : service().Requests(app_)) count += request.cmdid == kImOplogCmdid;
    return count;
  };
  // Moves the clock a second at a time until `condition` holds, at most a minute.
  const auto advance_until = [&](const std::function<bool()>& condition) {
    for (int i = 0; i < 60; ++i) {
      if (service().WaitUntil(condition, std::chrono::milliseconds(20))) return true;
      clock.advance(1000);
    }
    return service().WaitUntil(condition);
  };
  const std::string not_stored = std::to_string(kZarnImErrNotStored);
  {
    zarn_test::ScopedSqliteFault full(zarn_test::SqliteFile::kJournal, zarn_test::SqliteOp::kWrite);
    im_->UpdateContactAlias("u1", "Uno");
    EXPECT_TRUE(advance_until([&] { return !reports.Events().empty(); }));
    EXPECT_EQ(reports.Events(), std::vector<std::string>{"alias " + not_stored + " u1 Uno"});
    EXPECT_EQ(oplogs(), 4u);

    im_->DeleteContactByZarnimId("u2");
    EXPECT_TRUE(advance_until([&] { return oplogs() == 6; }));
    EXPECT_EQ(im_->GetAllImContact().size(), 2u);
  }
  reports.Clear();
  EXPECT_TRUE(advance_until([&] { return !reports.Events().empty(); }));
  EXPECT_EQ(reports.Events(), std::vector<std::string>{"contact 3 u2"});
  im_->Uninit();
  EXPECT_EQ(Contacts(/*remarks=*/true), std::vector<std::string>{"u1=One="});
}

}  // namespace
