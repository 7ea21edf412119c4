// The contact store and the account's download records through the IM core object's exports and
// the fake service. A first life downloads the contacts and ends without `Uninit`, leaving the
// account marked complete with its sync key; whatever the next start finds the store to be
// (missing, damaged, of an old shape, not openable at `Init` and opened later, cut off between
// the account's reset and the tables' creation), its download fetches every contact again from
// the first page. A contact table that someone else altered is mended and takes the download.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/account_copy.h"
#include "tests/support/capture_appender.h"
#include "tests/support/event_log.h"
#include "tests/support/im_replies.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/temp_dir.h"
#include "zarn_im.pb.h"
#include "zarn_im_entity.pb.h"
#include "zarn_im_interface/zarn_im_app_interface.h"
#include "zarn_network/fake_service.h"

namespace {

using zarn_network::FakeReply;
using zarn_network::FakeRequest;
using zarn_network::FakeService;
using zarn_test::kImInitCmdid;
using zarn_test::kImSyncCmdid;

constexpr char kApp[] = "app-fresh-store";
// Contacts of the download, in pages of kPageSize: a page of them can lose all but one to a
// foreign unique index.
constexpr int kContacts = 250;
constexpr int kPageSize = 100;
constexpr char kSyncKey[] = "sync-key-after-download";

std::string ContactId(int i) { return "fs-contact-" + std::to_string(i); }

class Reports : public ZarnImAppCallback, public zarn_test::EventLog<> {
 public:
  void OnInitContactsComplete(int error) override { Add("init " + std::to_string(error)); }
  void OnUpdateContactAlias(int error, const std::string& id, const std::string& alias) override {
    Add("alias " + std::to_string(error) + " " + id + " " + alias);
  }
};

class ImFreshStoreE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Before any "main.sqlite" is opened, so that every connection of the test can meet a fault.
    zarn_test::InstallSqliteFaultVfs();
    im_ = GetImAppInterface(kApp);
  }
  void TearDown() override { DestroyImAppInterface(kApp); }
  FakeService& service() { return FakeService::Instance(); }

  // A fresh work directory and a service that serves the download in pages, each after the
  // keys of the one before, and a sync page that ends at once.
  void Begin() {
    dir_.emplace();
    service().Reset();
    init_keys_ = std::make_shared<zarn_test::EventLog<>>();
    service().AnswerCmdid(kApp, kImInitCmdid, [keys = init_keys_](const FakeRequest& request) {
      zarn::ImInitRequest init;
      init.ParseFromString(request.body);
      keys->Add(init.currentsynckey());
      const int page = init.currentsynckey().empty() ? 0 : std::stoi(init.currentsynckey());
      std::vector<std::pair<std::string, std::string>> contacts;
      for (int i = page * kPageSize; i < std::min(kContacts, (page + 1) * kPageSize); ++i) {
        contacts.emplace_back(ContactId(i), "Name " + std::to_string(i));
      }
      const bool last = (page + 1) * kPageSize >= kContacts;
      return FakeReply::Response(zarn_test::ImInitPage(
          zarn_test::ImContactCmds(contacts), std::to_string(page + 1), "max-key", last ? 0 : 1));
    });
    service().AnswerCmdid(kApp, kImSyncCmdid,
                          FakeReply::Response(zarn_test::ImSyncPage({}, kSyncKey)));
    service().AnswerCmdid(kApp, zarn_test::kImOplogCmdid,
                          FakeReply::Response(zarn_test::ImOplogReply()));
  }
  std::string CacheDir() const { return dir_->path() + "/zarnim_cache/" + kApp; }
  std::string DbFile() const { return CacheDir() + "/main.sqlite"; }
  std::string AccountFile() const { return CacheDir() + "/im_account.ini"; }
  std::string Account(const char* key) const { return zarn_test::AccountValue(AccountFile(), key); }

  void Start() {
    im_->Init(dir_->path());
    im_->SetCallback(&reports_);
  }
  // The process ends without `Uninit`: the account file stays as the running start left it.
  void Crash() {
    const std::string account = zarn_test::ReadFile(AccountFile());
    im_->Uninit();
    std::ofstream(AccountFile(), std::ios::binary | std::ios::trunc) << account;
  }
  // A download from the first page that stores every contact, after which an alias is stored.
  void DownloadsEverything() {
    reports_.Clear();
    init_keys_->Clear();
    im_->InitImContact();
    ASSERT_TRUE(reports_.WaitFor("init "));
    EXPECT_EQ(reports_.Events().front(), "init 0");
    ASSERT_FALSE(init_keys_->Events().empty()) << "nothing was downloaded";
    EXPECT_EQ(init_keys_->Events().front(), "");
    std::set<std::string> listed;
    for (const std::string& bytes : im_->GetAllImContact()) {
      zarnim::Contact contact;
      if (contact.ParseFromString(bytes)) listed.insert(contact.zarnimid());
    }
    int missing = 0;
    for (int i = 0; i < kContacts; ++i) missing += listed.count(ContactId(i)) == 0 ? 1 : 0;
    EXPECT_EQ(missing, 0);
    ASSERT_TRUE(service().WaitUntil(
        [&] { return qorv::base64_decode(Account("kImKeyImSyncKey")) == kSyncKey; }));
    EXPECT_EQ(Account("kImKeyZarnImInitComplete"), "true");
    const std::string id = ContactId(kContacts - 1);
    im_->UpdateContactAlias(id, "Alias");
    EXPECT_TRUE(reports_.WaitFor("alias 0 " + id + " Alias"));
    ASSERT_TRUE(service().WaitIdle());
  }
  // A first life that downloads everything and crashes, leaving "complete" and its key.
  void FirstLife() {
    Start();
    DownloadsEverything();
    Crash();
    ASSERT_EQ(Account("kImKeyZarnImInitComplete"), "true");
    ASSERT_EQ(qorv::base64_decode(Account("kImKeyImSyncKey")), kSyncKey);
  }

  std::optional<zarn_test::TempDir> dir_;
  ZarnImAppInterface* im_ = nullptr;
  Reports reports_;
  std::shared_ptr<zarn_test::EventLog<>> init_keys_;
};

void Truncate(const std::string& path, double share) {
  const auto size = std::filesystem::file_size(path);
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size * share));
}

// A table replaced by one of an earlier shape (no "ext2"), with one row.
std::function<void(const std::string&)> OldShape(const std::string& table,
                                                 const std::string& columns,
                                                 const std::string& row) {
  return [=](const std::string& path) {
    zarn_test::RawSqlite db(path);
    db.Exec("DROP TABLE \"" + table + "\"");
    db.Exec("CREATE TABLE \"" + table + "\" (" + columns + ")");
    db.Exec("INSERT INTO \"" + table + "\" VALUES " + row);
  };
}

TEST_F(ImFreshStoreE2eTest, AStoreStartedAfreshAfterACrashIsDownloadedWhole) {
  struct Case {
    const char* name;
    std::function<void(const std::string& db)> damage;
    // The next start's Init meets this fault while it opens the store; the store then opens at
    // the download.
    std::optional<zarn_test::SqliteOp> at_init;
    // That start ends without Uninit once the account was reset and before the tables were
    // made, and the one after it downloads.
    bool crash_between = false;
  };
  const auto random_bytes = [](const std::string& path) {
    const auto size = std::filesystem::file_size(path);
    std::string bytes(size, '\0');
    unsigned state = 12345;
    for (char& c : bytes) c = static_cast<char>((state = state * 1103515245u + 12345u) >> 16);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  const std::string old_contact =
      "contactid INTEGER PRIMARY KEY NOT NULL, zarnimid TEXT UNIQUE NOT NULL, nickname TEXT NOT "
      "NULL, type INTEGER NOT NULL, remark TEXT NOT NULL, bigheadimg TEXT NOT NULL, smallheadimg "
      "TEXT NOT NULL, source INTEGER NOT NULL, nicknamepyinit TEXT NOT NULL, nicknamequanpin "
      "TEXT NOT NULL, remarkpyinit TEXT NOT NULL, remarkquanpin TEXT NOT NULL, antispamticket "
      "TEXT NOT NULL, sex INTEGER NOT NULL, ext1 TEXT NOT NULL";
  const Case kCases[] = {
      {"missing", [](const std::string& path) { std::filesystem::remove(path); }, {}},
      {"random bytes", random_bytes, {}},
      {"truncated to nothing", [](const std::string& path) { Truncate(path, 0); }, {}},
      {"truncated to half", [](const std::string& path) { Truncate(path, 0.5); }, {}},
      {"ContactDB of an old shape",
       OldShape("ContactDB", old_contact,
                "(1, 'old', '', 0, '', '', '', 0, '', '', '', '', '', 0, '')"),
       {}},
      {"verfiycontactInfoDB of an old shape",
       OldShape(
           "verfiycontactInfoDB",
           "verifyid INTEGER PRIMARY KEY NOT NULL, zarnimid TEXT NOT NULL, content TEXT NOT NULL",
           "(1, 'asker', '')"),
       {}},
      {"random bytes, not openable at Init", random_bytes, zarn_test::SqliteOp::kOpen},
      {"missing, cut off before its tables were made",
       [](const std::string& path) { std::filesystem::remove(path); }, zarn_test::SqliteOp::kWrite,
       true},
      {"of an old shape, cut off before its tables were made",
       OldShape("ContactDB", old_contact,
                "(1, 'old', '', 0, '', '', '', 0, '', '', '', '', '', 0, '')"),
       zarn_test::SqliteOp::kWrite, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Begin();
    FirstLife();
    c.damage(DbFile());
    if (c.at_init) {
      zarn_test::ScopedSqliteFault fault(zarn_test::SqliteFile::kMainDb, *c.at_init, 0,
                                         *c.at_init == zarn_test::SqliteOp::kOpen ? EMFILE : EIO);
      zarn_test::CaptureAppender capture(4);
      Start();
      EXPECT_TRUE(capture.contains("initDb(" + DbFile() + ") failed"));
    } else {
      Start();
    }
    if (c.crash_between) {
      // What the disk holds between the two writes: the account reset, no table made.
      EXPECT_EQ(Account("kImKeyZarnImInitComplete"), "false");
      EXPECT_EQ(Account("kImKeyImSyncKey"), "");
      Crash();
      Start();
    }
    DownloadsEverything();
    im_->Uninit();
  }
}

// A sync that runs from the old key while the store could not be opened meets the store starting
// afresh when its page opens it: the run ends without storing its key, so the account says
// neither complete nor where to continue, and the next download fetches everything.
TEST_F(ImFreshStoreE2eTest, ASyncThatOpensAStoreStartingAfreshStoresNoKey) {
  Begin();
  FirstLife();
  std::ofstream(DbFile(), std::ios::binary | std::ios::trunc) << std::string(8192, 'z');
  {
    zarn_test::ScopedSqliteFault fault(zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kOpen,
                                       0, EMFILE);
    Start();
  }
  auto syncs = std::make_shared<zarn_test::EventLog<>>();
  service().AnswerCmdid(kApp, kImSyncCmdid, [syncs](const FakeRequest& request) {
    zarn::ImSyncRequest sync;
    sync.ParseFromString(request.body);
    syncs->Add(sync.keybuf());
    return FakeReply::Response(zarn_test::ImSyncPage(
        zarn_test::ImContactCmds({{"fs-synced", "Synced"}}), "key-of-the-old-store"));
  });
  {
    zarn_test::CaptureAppender capture(4);
    im_->StartImSync(3, 7);
    ASSERT_TRUE(syncs->WaitFor(""));
    ASSERT_TRUE(service().WaitUntil([&] { return capture.contains("sync ended with -414"); }));
    EXPECT_TRUE(capture.contains("the contact store started afresh during the run"));
  }
  EXPECT_EQ(syncs->Events().front(), kSyncKey);
  EXPECT_EQ(Account("kImKeyZarnImInitComplete"), "false");
  EXPECT_EQ(Account("kImKeyImSyncKey"), "");
  service().AnswerCmdid(kApp, kImSyncCmdid,
                        FakeReply::Response(zarn_test::ImSyncPage({}, kSyncKey)));
  DownloadsEverything();
  im_->Uninit();
}

// An index or trigger that someone else put on a table of ours, which refused contacts or
// requests at every start, is dropped at the next one, and the download stores every contact;
// a table of someone else's keeps its objects.
TEST_F(ImFreshStoreE2eTest, AContactTableAlteredBySomeoneElseIsMendedAndTakesTheDownload) {
  struct Case {
    const char* name;
    std::vector<std::string> alter;
    const char* line;  // of the mend, at level 4; empty for none
  };
  const Case kCases[] = {
      {"a unique index over the type, which all contacts share",
       {"CREATE UNIQUE INDEX one_per_type ON ContactDB(type)"},
       "table ContactDB carried the index one_per_type, which its declaration lacks: dropped"},
      {"a trigger that refuses inserts",
       {"CREATE TRIGGER refuse BEFORE INSERT ON ContactDB BEGIN SELECT RAISE(ABORT, 'no'); END"},
       "table ContactDB carried the trigger refuse, which its declaration lacks: dropped"},
      {"a trigger on the friend requests",
       {"CREATE TRIGGER refuse_requests BEFORE INSERT ON verfiycontactInfoDB BEGIN "
        "SELECT RAISE(ABORT, 'no'); END"},
       "table verfiycontactInfoDB carried the trigger refuse_requests, which its declaration "
       "lacks: dropped"},
      {"a foreign table with its own index and trigger",
       {"CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT UNIQUE)",
        "CREATE INDEX notes_id ON notes(id)",
        "CREATE TRIGGER notes_guard BEFORE DELETE ON notes BEGIN SELECT RAISE(ABORT, 'no'); END",
        "INSERT INTO notes (body) VALUES ('kept')"},
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Begin();
    Start();
    im_->Uninit();
    {
      zarn_test::RawSqlite db(DbFile());
      for (const std::string& sql : c.alter) db.Exec(sql);
    }
    const std::string objects = zarn_test::RawSqlite(DbFile()).Value(
        "SELECT count(*) FROM sqlite_master WHERE tbl_name = 'notes'");
    {
      zarn_test::CaptureAppender capture(4);
      Start();
      if (*c.line != '\0') {
        EXPECT_TRUE(capture.contains(c.line));
      }
    }
    DownloadsEverything();
    im_->Uninit();
    zarn_test::RawSqlite db(DbFile());
    EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master WHERE sql IS NOT NULL AND "
                       "tbl_name IN ('ContactDB', 'verfiycontactInfoDB') AND type <> 'table'"),
              "0");
    EXPECT_EQ(db.Value("SELECT count(*) FROM sqlite_master WHERE tbl_name = 'notes'"), objects);
  }
}

}  // namespace
