// The contact database's operations: their results, their failure lines, one database per path
// with its users counted, batches, hostile texts and concurrent use.
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/im_contact_db.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/temp_dir.h"

namespace {

using zarn_test::CaptureAppender;
using zarn_test::Db;
using zarn_test::RawSqlite;

// A contact with every column filled, so that a read-back shows each one.
zarnim::Contact FullContact(const std::string& id, const std::string& nickname = "nick") {
  zarnim::Contact contact = zarn_test::MakeContact(id, nickname);
  contact.set_remark("alias of " + id);
  contact.set_bigheadimg("big/" + id);
  contact.set_smallheadimg("small/" + id);
  contact.set_type(1);
  contact.set_source(2);
  contact.set_sex(1);
  contact.set_antispamticket("ticket");
  contact.set_nicknamepyinit("np");
  contact.set_nicknamequanpin("");
  contact.set_remarkpyinit("rp");
  contact.set_remarkquanpin("");
  return contact;
}

std::string VerifyRequest(const std::string& id, const std::string& ticket) {
  zarnim::VerifyUserRequestData request;
  request.set_zarnimid(id);
  request.set_verifyuserticket(ticket);
  request.set_nickname("asker");
  request.set_scene(17);
  request.set_opcode(2);
  request.set_content("let me in");
  return request.SerializeAsString();
}

// Level 4 lines in order.
std::vector<std::string> Failures(const CaptureAppender& log) {
  std::vector<std::string> out;
  for (const auto& line : log.lines()) {
    if (line.level >= 4) out.push_back(line.message);
  }
  return out;
}

// Polls `condition` for up to a minute.
bool PollUntil(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Descriptors of this process open on `path`.
int OpenDescriptors(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path target = fs::canonical(path);
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error) == target) ++count;
  }
  return count;
}

class ZarnImdbManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Db()->initDb(path_)); }
  void TearDown() override {
    while (Db()->unInitDb(path_)) {
    }
  }
  int ContactRows() {
    RawSqlite raw(path_);
    return std::stoi(raw.Value("SELECT count(*) FROM ContactDB"));
  }

  zarn_test::TempDir dir_;
  const std::string path_ = dir_.file("main.sqlite");
};

TEST_F(ZarnImdbManagerTest, RowIdsAreSQLitesAndAnUpdateKeepsThem) {
  zarnim::Contact first = FullContact("alice");
  first.set_contactid(0);
  zarnim::Contact second = FullContact("bob");
  second.set_contactid(99);  // not stored: the row id is assigned
  ASSERT_TRUE(Db()->addContactToDB(path_, first));
  ASSERT_TRUE(Db()->addContactToDB(path_, second));

  zarnim::Contact read;
  ASSERT_TRUE(Db()->getContactByZarnimId(path_, "bob", read));
  EXPECT_EQ(read.contactid(), 2u);
  second.set_contactid(2);
  EXPECT_EQ(read.SerializeAsString(), second.SerializeAsString());

  CaptureAppender log(1);
  zarnim::Contact renamed = FullContact("alice", "Alicia");
  renamed.set_contactid(0);
  renamed.set_bigheadimg("new-big");
  ASSERT_TRUE(Db()->updateContactToDB(path_, renamed));
  EXPECT_TRUE(log.contains("head imagenew-big"));
  ASSERT_TRUE(Db()->getContactByZarnimId(path_, "alice", read));
  EXPECT_EQ(read.contactid(), 1u);
  EXPECT_EQ(read.nickname(), "Alicia");
  EXPECT_EQ(read.bigheadimg(), "new-big");

  EXPECT_TRUE(Db()->updateContactToDB(path_, FullContact("nobody")));
  EXPECT_FALSE(Db()->isContactExsit(path_, "nobody"));
  EXPECT_EQ(ContactRows(), 2);
  EXPECT_TRUE(Failures(log).empty());
}

TEST_F(ZarnImdbManagerTest, EmptyTextsAndAnEmptyContactStoreAndReadBack) {
  zarnim::Contact bare;  // lacks even its required IM id, like the contact of a deletion
  ASSERT_TRUE(Db()->addContactToDB(path_, bare));
  zarnim::Contact read;
  ASSERT_TRUE(Db()->getContactByZarnimId(path_, "", read));
  EXPECT_EQ(read.nickname(), "");
  EXPECT_EQ(read.remark(), "");
  EXPECT_TRUE(read.has_type() && read.has_source() && read.has_sex());
  RawSqlite raw(path_);
  EXPECT_EQ(raw.Value("SELECT nickname || remark || ext1 || ext2 FROM ContactDB"), "");
}

TEST_F(ZarnImdbManagerTest, DuplicateIdsFailWithTheirLinesAndNoTicketIsLogged) {
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("alice")));
  const std::string ticket = "v1_SECRET_TICKET";
  const std::string request = VerifyRequest("bob", ticket);
  CaptureAppender log(0);
  ASSERT_TRUE(Db()->addVerifyContactItemToDB(path_, "bob", request));

  EXPECT_FALSE(Db()->addContactToDB(path_, FullContact("alice", "other")));
  EXPECT_FALSE(Db()->addVerifyContactItemToDB(path_, "bob", request));
  const auto failures = Failures(log);
  ASSERT_EQ(failures.size(), 2u);
  EXPECT_EQ(failures[0], "Insert contact error: UNIQUE constraint failed: ContactDB.zarnimid");
  EXPECT_EQ(failures[1],
            "Insert verify contact error: UNIQUE constraint failed: "
            "verfiycontactInfoDB.zarnimid ---- " +
                std::to_string(qorv::base64_encode(request).size()));
  std::vector<std::string> all;
  ASSERT_TRUE(Db()->getAllVerifyContacts(path_, all, 10));
  EXPECT_FALSE(log.contains(ticket));
  EXPECT_FALSE(log.contains(qorv::base64_encode(request)));
  EXPECT_TRUE(log.contains("content length = " + std::to_string(request.size())));

  // After the old request is gone, a new one for that id is stored.
  ASSERT_TRUE(Db()->deleteVerifyContactItemByZarnimId(path_, "bob"));
  EXPECT_TRUE(Db()->addVerifyContactItemToDB(path_, "bob", VerifyRequest("bob", "second")));
  zarnim::VerifyUserRequestData read;
  ASSERT_TRUE(Db()->getVerifyContactItemByZarnimId(path_, "bob", read));
  EXPECT_EQ(read.verifyuserticket(), "second");
}

TEST_F(ZarnImdbManagerTest, MissingRowsLeaveTheOutputsUntouched) {
  zarnim::Contact contact = FullContact("sentinel");
  zarnim::VerifyUserRequestData request;
  request.set_zarnimid("sentinel");
  CaptureAppender log(0);
  EXPECT_FALSE(Db()->getContactByZarnimId(path_, "nobody", contact));
  EXPECT_EQ(contact.zarnimid(), "sentinel");
  EXPECT_FALSE(Db()->getVerifyContactItemByZarnimId(path_, "nobody", request));
  EXPECT_EQ(request.zarnimid(), "sentinel");
  EXPECT_FALSE(Db()->isContactExsit(path_, "nobody"));
  EXPECT_TRUE(Db()->deleteContactByZarnimId(path_, "nobody"));
  EXPECT_TRUE(Db()->deleteVerifyContactItemByZarnimId(path_, "nobody"));
  EXPECT_TRUE(Failures(log).empty());
}

TEST_F(ZarnImdbManagerTest, VerifyRequestsAreStoredAsBase64AndReadBack) {
  const std::string request = VerifyRequest("bob", "ticket-1");
  ASSERT_TRUE(Db()->addVerifyContactItemToDB(path_, "bob", request));
  {
    RawSqlite raw(path_);
    EXPECT_EQ(raw.Query("SELECT verifyid, zarnimid, content, ext1, ext2 FROM verfiycontactInfoDB"),
              (std::vector<std::vector<std::string>>{
                  {"1", "bob", qorv::base64_encode(request), "", ""}}));
  }
  zarnim::VerifyUserRequestData read;
  ASSERT_TRUE(Db()->getVerifyContactItemByZarnimId(path_, "bob", read));
  EXPECT_EQ(read.SerializeAsString(), request);
  unsigned long count = 0;
  ASSERT_TRUE(Db()->getVerifyContactCount(path_, count));
  EXPECT_EQ(count, 1u);
}

TEST_F(ZarnImdbManagerTest, ListsAppendOrReplaceWithinTheirLimit) {
  for (const char* id : {"a", "b", "c", "d", "e"}) {
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact(id)));
    ASSERT_TRUE(Db()->addVerifyContactItemToDB(path_, id, VerifyRequest(id, "t")));
  }
  CaptureAppender log(1);
  std::vector<zarnim::Contact> contacts(1, FullContact("earlier"));
  ASSERT_TRUE(Db()->getAllContacts(path_, contacts, 3));
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_EQ(contacts[0].zarnimid(), "earlier");
  EXPECT_TRUE(log.contains("contacts count=4"));

  std::vector<std::string> ids{"stale"};
  ASSERT_TRUE(Db()->getAllContactUsernames(path_, ids, 10));
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  std::vector<UserNameHead> heads(1);
  ASSERT_TRUE(Db()->getAllContactNameHeadPath(path_, heads, 2));
  ASSERT_EQ(heads.size(), 3u);
  EXPECT_EQ(heads[1].zarnimid, "a");
  EXPECT_EQ(heads[1].smallheadimg, "small/a");
  EXPECT_EQ(heads[1].bigheadimg, "big/a");
  EXPECT_TRUE(log.contains("usernamehead=b"));

  std::vector<std::string> requests{"earlier"};
  ASSERT_TRUE(Db()->getAllVerifyContacts(path_, requests, 10));
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[1], VerifyRequest("a", "t"));
  EXPECT_TRUE(log.contains("verify contacts count=6"));

  ASSERT_TRUE(Db()->deleteContactByZarnimId(path_, "c"));
  EXPECT_FALSE(Db()->isContactExsit(path_, "c"));
  ASSERT_TRUE(Db()->deleteAllContacts(path_));
  ASSERT_TRUE(Db()->deleteAllVerifyContacts(path_));
  contacts.clear();
  requests.clear();
  ASSERT_TRUE(Db()->getAllContacts(path_, contacts, 5000));
  ASSERT_TRUE(Db()->getAllVerifyContacts(path_, requests, 10000));
  EXPECT_TRUE(contacts.empty());
  EXPECT_TRUE(requests.empty());
  EXPECT_TRUE(Failures(log).empty());
}

TEST_F(ZarnImdbManagerTest, HostileTextsAreStoredAndReadBackIntact) {
  const std::string texts[] = {
      "O'Brien",
      "\"double\" quotes",
      "'; DROP TABLE ContactDB; --",
      "\"); DELETE FROM verfiycontactInfoDB; --",
      std::string("nul\0inside", 10),
      std::string("\0", 1),
      "\xff\xfe not utf-8 \x80",
      "% _ %_ ?1 :name @p $x",
  };
  for (const std::string& text : texts) {
    zarnim::Contact contact = FullContact(text, text);
    contact.set_remark(text);
    contact.set_bigheadimg(text);
    contact.set_antispamticket(text);
    ASSERT_TRUE(Db()->addContactToDB(path_, contact));
    ASSERT_TRUE(Db()->addVerifyContactItemToDB(path_, text, text));
  }
  for (const std::string& text : texts) {
    zarnim::Contact read;
    ASSERT_TRUE(Db()->getContactByZarnimId(path_, text, read));
    EXPECT_EQ(read.zarnimid(), text);
    EXPECT_EQ(read.nickname(), text);
    EXPECT_EQ(read.remark(), text);
    EXPECT_EQ(read.bigheadimg(), text);
    EXPECT_EQ(read.antispamticket(), text);
  }
  // Lists come in SQLite's natural order, which for the ids is the index's.
  const std::multiset<std::string> all(std::begin(texts), std::end(texts));
  std::vector<std::string> ids;
  ASSERT_TRUE(Db()->getAllContactUsernames(path_, ids, 100));
  EXPECT_EQ(std::multiset<std::string>(ids.begin(), ids.end()), all);
  std::vector<std::string> contents;
  ASSERT_TRUE(Db()->getAllVerifyContacts(path_, contents, 100));
  EXPECT_EQ(std::multiset<std::string>(contents.begin(), contents.end()), all);

  ASSERT_TRUE(Db()->deleteContactByZarnimId(path_, texts[2]));
  EXPECT_EQ(ContactRows(), static_cast<int>(std::size(texts)) - 1);
}

// Every operation with its failure line, for a database that is not open.
struct Operation {
  const char* name;
  const char* line;  // the level 4 text before the error
  std::function<bool(const std::string& path)> run;
};

std::vector<Operation> Operations() {
  return {
      {"addContactToDB", "Insert contact error: ",
       [](const std::string& p) { return Db()->addContactToDB(p, FullContact("a")); }},
      {"updateContactToDB", "Get contact error: ",
       [](const std::string& p) { return Db()->updateContactToDB(p, FullContact("a")); }},
      {"deleteAllContacts",
       "delete contact error: ", [](const std::string& p) { return Db()->deleteAllContacts(p); }},
      {"isContactExsit",
       "Get contact error: ", [](const std::string& p) { return Db()->isContactExsit(p, "a"); }},
      {"getContactByZarnimId", "Get contact error: ",
       [](const std::string& p) {
         zarnim::Contact out = FullContact("sentinel");
         const bool done = Db()->getContactByZarnimId(p, "a", out);
         EXPECT_EQ(out.zarnimid(), "sentinel");
         return done;
       }},
      {"deleteContactByZarnimId", "delete contact error: ",
       [](const std::string& p) { return Db()->deleteContactByZarnimId(p, "a"); }},
      {"getAllContacts", "Get All Contacts error: ",
       [](const std::string& p) {
         std::vector<zarnim::Contact> out(1);
         const bool done = Db()->getAllContacts(p, out, 10);
         EXPECT_EQ(out.size(), 1u);
         return done;
       }},
      {"getAllContactUsernames", "Get contact usernames error: ",
       [](const std::string& p) {
         std::vector<std::string> out{"kept"};
         const bool done = Db()->getAllContactUsernames(p, out, 10);
         EXPECT_EQ(out, std::vector<std::string>{"kept"});
         return done;
       }},
      {"getAllContactNameHeadPath", "Get All Contact NameHeadPath error: ",
       [](const std::string& p) {
         std::vector<UserNameHead> out(1);
         const bool done = Db()->getAllContactNameHeadPath(p, out, 10);
         EXPECT_EQ(out.size(), 1u);
         return done;
       }},
      {"addVerifyContactItemToDB", "Insert verify contact error: ",
       [](const std::string& p) { return Db()->addVerifyContactItemToDB(p, "a", "x"); }},
      {"getVerifyContactItemByZarnimId", "get verify contact error: ",
       [](const std::string& p) {
         zarnim::VerifyUserRequestData out;
         out.set_zarnimid("sentinel");
         const bool done = Db()->getVerifyContactItemByZarnimId(p, "a", out);
         EXPECT_EQ(out.zarnimid(), "sentinel");
         return done;
       }},
      {"deleteVerifyContactItemByZarnimId", "delete verify error: ",
       [](const std::string& p) { return Db()->deleteVerifyContactItemByZarnimId(p, "a"); }},
      {"deleteAllVerifyContacts", "delete contact error: ",
       [](const std::string& p) { return Db()->deleteAllVerifyContacts(p); }},
      {"getAllVerifyContacts", "Get All Contacts error: ",
       [](const std::string& p) {
         std::vector<std::string> out{"kept"};
         const bool done = Db()->getAllVerifyContacts(p, out, 10);
         EXPECT_EQ(out, std::vector<std::string>{"kept"});
         return done;
       }},
      {"getVerifyContactCount", "count verify contacts error: ",
       [](const std::string& p) {
         unsigned long count = 7;
         const bool done = Db()->getVerifyContactCount(p, count);
         EXPECT_EQ(count, 7u);
         return done;
       }},
  };
}

void ExpectEveryOperationFails(const std::string& path) {
  for (const Operation& op : Operations()) {
    SCOPED_TRACE(op.name);
    CaptureAppender log(0);
    EXPECT_FALSE(op.run(path));
    std::vector<zarn_test::CapturedLine> failures;
    for (const auto& line : log.lines()) {
      if (line.level >= 4) failures.push_back(line);
    }
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].message.rfind(op.line, 0), 0u) << failures[0].message;
    EXPECT_EQ(failures[0].function, std::string(op.name));
    EXPECT_EQ(failures[0].tag, "ZarnImdbManager");
  }
}

TEST(ZarnImdbManagerNotOpenTest, OperationsBeforeInitFailAndCreateNoFileInTheWorkingDirectory) {
  zarn_test::TempDir dir;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  ExpectEveryOperationFails("main.sqlite");
  ExpectEveryOperationFails(dir.file("main.sqlite"));
  std::filesystem::current_path(cwd);
  EXPECT_EQ(zarn_test::FileMode(dir.file("main.sqlite")), -1);
}

TEST_F(ZarnImdbManagerTest, OperationsAfterTheLastUnInitDbFail) {
  ASSERT_TRUE(Db()->unInitDb(path_));
  ExpectEveryOperationFails(path_);
}

TEST_F(ZarnImdbManagerTest, AStatementThatFailsLeavesTheListUntouched) {
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
  std::vector<zarnim::Contact> contacts;
  ASSERT_TRUE(Db()->getAllContacts(path_, contacts, 10));  // its statement is now prepared
  {
    RawSqlite raw(path_);
    raw.Exec("DROP TABLE ContactDB");
  }
  CaptureAppender log(0);
  EXPECT_FALSE(Db()->getAllContacts(path_, contacts, 10));
  EXPECT_EQ(contacts.size(), 1u);
  EXPECT_EQ(Failures(log),
            std::vector<std::string>{"Get All Contacts error: no such table: ContactDB"});
}

// A run compares the count before and after a page: an operation that wrote nowhere because
// the database is not open (or a batch around such writes) must count, or a page of contacts
// the store never took passes for stored. Only the growth of a count says something: a path
// that no user has open shares its count with every other such path, so that nothing stays for a
// path once closed.
TEST_F(ZarnImdbManagerTest, FailuresCountOperationsThatFoundNoOpenDatabase) {
  zarn_test::TempDir other_dir;
  const std::string other = other_dir.file("main.sqlite");
  const unsigned long start = Db()->failures(other);
  const unsigned long own = Db()->failures(path_);
  EXPECT_FALSE(Db()->addContactToDB(other, FullContact("a")));
  EXPECT_FALSE(Db()->isContactExsit(other, "a"));
  EXPECT_EQ(Db()->failures(other), start + 2);
  {
    ZarnImdbManager::Batch batch(Db(), other);  // a page with no contact on it
    EXPECT_FALSE(batch.commit());
  }
  EXPECT_EQ(Db()->failures(other), start + 3);

  // Opening, failing while open and closing again never bring the count back.
  ASSERT_TRUE(Db()->initDb(other));
  EXPECT_EQ(Db()->failures(other), start + 3);
  ASSERT_TRUE(Db()->addContactToDB(other, FullContact("a")));
  EXPECT_FALSE(Db()->addContactToDB(other, FullContact("a")));
  EXPECT_EQ(Db()->failures(other), start + 4);
  ASSERT_TRUE(Db()->unInitDb(other));
  EXPECT_EQ(Db()->failures(other), start + 4);
  EXPECT_FALSE(Db()->deleteContactByZarnimId(other, "a"));
  EXPECT_EQ(Db()->failures(other), start + 5);

  // An open path counts its own alone: the failures of another path, and its close, leave the
  // count of a page written meanwhile as it was.
  EXPECT_EQ(Db()->failures(path_), own);
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("b")));
  EXPECT_FALSE(Db()->addContactToDB(path_, FullContact("b")));
  EXPECT_EQ(Db()->failures(path_), own + 1);
}

// A file whose open waits for a lock held elsewhere (up to the busy timeout) holds up the
// operations of no other database; a second user of that file waits for the open and shares
// its connection.
TEST_F(ZarnImdbManagerTest, AFileSlowToOpenHoldsUpNoOtherDatabase) {
  zarn_test::TempDir slow_dir;
  const std::string slow = slow_dir.file("main.sqlite");
  ASSERT_TRUE(Db()->initDb(slow));
  ASSERT_TRUE(Db()->addContactToDB(slow, FullContact("kept")));
  ASSERT_TRUE(Db()->unInitDb(slow));
  std::optional<RawSqlite> holder(std::in_place, slow);
  holder->Exec("BEGIN EXCLUSIVE");

  CaptureAppender log(1);
  std::atomic<int> opened{0};
  std::vector<std::thread> openers;
  openers.emplace_back([&] { opened += Db()->initDb(slow) ? 1 : 0; });
  ASSERT_TRUE(PollUntil([&] { return log.contains("ZarnImdbManager::initDb(" + slow + ")"); }));
  openers.emplace_back([&] { opened += Db()->initDb(slow) ? 1 : 0; });

  // Done while the open waits: had they waited for it, it would have run out of time.
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("other")));
  EXPECT_TRUE(Db()->isContactExsit(path_, "other"));
  EXPECT_FALSE(Db()->isContactExsit(slow, "kept"));  // not open yet
  EXPECT_EQ(opened.load(), 0);

  holder->Exec("COMMIT");
  holder.reset();
  for (std::thread& opener : openers) opener.join();
  EXPECT_EQ(opened.load(), 2);
  EXPECT_TRUE(Db()->isContactExsit(slow, "kept"));
  EXPECT_EQ(OpenDescriptors(slow), 1);
  EXPECT_TRUE(Db()->unInitDb(slow));
  EXPECT_TRUE(Db()->unInitDb(slow));
  EXPECT_FALSE(Db()->unInitDb(slow));
}

TEST_F(ZarnImdbManagerTest, TwoPathsKeepTheirContactsApart) {
  zarn_test::TempDir other_dir;
  const std::string other = other_dir.file("main.sqlite");
  ASSERT_TRUE(Db()->initDb(other));
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("mine")));
  ASSERT_TRUE(Db()->addContactToDB(other, FullContact("theirs")));
  EXPECT_TRUE(Db()->isContactExsit(path_, "mine"));
  EXPECT_FALSE(Db()->isContactExsit(path_, "theirs"));
  EXPECT_TRUE(Db()->isContactExsit(other, "theirs"));
  EXPECT_FALSE(Db()->isContactExsit(other, "mine"));

  // One id's Uninit leaves the other's database where it was.
  ASSERT_TRUE(Db()->unInitDb(other));
  EXPECT_FALSE(Db()->isContactExsit(other, "theirs"));
  EXPECT_TRUE(Db()->isContactExsit(path_, "mine"));
}

TEST_F(ZarnImdbManagerTest, TheLastUserClosesTheFile) {
  ASSERT_TRUE(Db()->initDb(path_));  // a second user of the same file
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
  EXPECT_GT(OpenDescriptors(path_), 0);

  ASSERT_TRUE(Db()->unInitDb(path_));
  EXPECT_TRUE(Db()->isContactExsit(path_, "a"));
  EXPECT_GT(OpenDescriptors(path_), 0);

  ASSERT_TRUE(Db()->unInitDb(path_));
  EXPECT_EQ(OpenDescriptors(path_), 0);
  EXPECT_FALSE(Db()->isContactExsit(path_, "a"));
  CaptureAppender log(0);
  EXPECT_FALSE(Db()->unInitDb(path_));
  EXPECT_EQ(Failures(log), std::vector<std::string>{"unInitDb(" + path_ + "): database not open"});

  // Opened again, it has what was written.
  ASSERT_TRUE(Db()->initDb(path_));
  EXPECT_TRUE(Db()->isContactExsit(path_, "a"));
}

TEST_F(ZarnImdbManagerTest, ABatchIsOneTransaction) {
  RawSqlite raw(path_);
  {
    ZarnImdbManager::Batch batch(Db(), path_);
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
    {
      ZarnImdbManager::Batch inner(Db(), path_);
      ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("b")));
      EXPECT_TRUE(inner.commit());
    }
    EXPECT_FALSE(Db()->addContactToDB(path_, FullContact("a")));  // fails alone
    EXPECT_TRUE(Db()->isContactExsit(path_, "b"));
    EXPECT_EQ(raw.Value("SELECT count(*) FROM ContactDB"), "0");  // nothing committed yet
    EXPECT_TRUE(batch.commit());
    EXPECT_EQ(raw.Value("SELECT count(*) FROM ContactDB"), "2");
    EXPECT_FALSE(batch.commit());  // once only
  }
  {
    ZarnImdbManager::Batch batch(Db(), path_);
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("c")));
    EXPECT_TRUE(batch.commit());
  }
  EXPECT_EQ(raw.Value("SELECT count(*) FROM ContactDB"), "3");

  zarn_test::TempDir other;
  CaptureAppender log(0);
  ZarnImdbManager::Batch unopened(Db(), other.file("main.sqlite"));
  EXPECT_FALSE(unopened.commit());
  EXPECT_EQ(Failures(log).size(), 1u);
}

// A scope that is left without its commit, also by an exception, writes nothing, and an inner
// one writes nothing of its own while the outer keeps what it wrote itself. What such a scope
// wrote counts as a failure, and the writes after it are stored one by one again.
TEST_F(ZarnImdbManagerTest, ABatchLeftWithoutCommitWritesNothing) {
  struct Case {
    const char* name;
    bool throws;           // the outer scope is left by an exception, else without commit
    bool commit_inner;     // the inner scope commits
    bool commit_outer;     // the outer scope commits
    const char* stored;    // the ids in the file afterwards, "," separated
    unsigned long failed;  // failures counted
  };
  const Case kCases[] = {
      {"left without commit", false, true, false, "", 1},
      {"left by an exception", true, true, false, "", 1},
      {"inner left without commit", false, false, true, "a,c", 1},
      {"inner left by the outer's exception", true, false, false, "", 2},
      {"both committed", false, true, true, "a,b,c", 0},
  };
  RawSqlite raw(path_);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Db()->deleteAllContacts(path_));
    const unsigned long failures = Db()->failures(path_);
    try {
      ZarnImdbManager::Batch batch(Db(), path_);
      ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
      {
        ZarnImdbManager::Batch inner(Db(), path_);
        ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("b")));
        if (c.throws && !c.commit_inner) throw std::runtime_error("page broken");
        if (c.commit_inner) {
          EXPECT_TRUE(inner.commit());
        }
      }
      ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("c")));
      if (c.throws) throw std::runtime_error("page broken");
      if (c.commit_outer) {
        EXPECT_TRUE(batch.commit());
      }
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(raw.Value("SELECT ifnull(group_concat(zarnimid), '') FROM "
                        "(SELECT zarnimid FROM ContactDB ORDER BY zarnimid)"),
              c.stored);
    EXPECT_EQ(Db()->failures(path_) - failures, c.failed);
    // No transaction is left open to swallow the next write.
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("after")));
    EXPECT_EQ(raw.Value("SELECT count(*) FROM ContactDB WHERE zarnimid = 'after'"), "1");
  }
}

// Operations inside a batch use its database without looking it up; those on another file, also
// inside a batch scope of that file nested in it, reach their own file and transaction.
TEST_F(ZarnImdbManagerTest, BatchesOnTwoFilesKeepTheirWritesApart) {
  struct Case {
    const char* name;
    bool commit_other;
    const char* mine;    // ids stored in this file
    const char* theirs;  // ids stored in the other file
  };
  const Case kCases[] = {
      {"both committed", true, "a,b,c", "x,y"},
      {"the other rolled back", false, "a,b,c", "x"},
  };
  zarn_test::TempDir other_dir;
  const std::string other = other_dir.file("main.sqlite");
  ASSERT_TRUE(Db()->initDb(other));
  RawSqlite mine(path_);
  RawSqlite theirs(other);
  const auto ids = [](RawSqlite& raw) {
    return raw.Value(
        "SELECT ifnull(group_concat(zarnimid), '') FROM "
        "(SELECT zarnimid FROM ContactDB ORDER BY zarnimid)");
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Db()->deleteAllContacts(path_));
    ASSERT_TRUE(Db()->deleteAllContacts(other));
    ASSERT_TRUE(Db()->addContactToDB(other, FullContact("x")));  // stored before the scopes
    {
      ZarnImdbManager::Batch batch(Db(), path_);
      ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
      {
        ZarnImdbManager::Batch other_batch(Db(), other);
        ASSERT_TRUE(Db()->addContactToDB(other, FullContact("y")));
        ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("b")));
        EXPECT_TRUE(Db()->isContactExsit(other, "y"));
        EXPECT_FALSE(Db()->isContactExsit(path_, "y"));
        if (c.commit_other) {
          EXPECT_TRUE(other_batch.commit());
        }
      }
      ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("c")));
      EXPECT_EQ(ids(mine), "");  // this file's batch has not committed yet
      EXPECT_EQ(ids(theirs), c.theirs);
      EXPECT_TRUE(batch.commit());
    }
    EXPECT_EQ(ids(mine), c.mine);
    EXPECT_EQ(ids(theirs), c.theirs);
  }
  ASSERT_TRUE(Db()->unInitDb(other));
}

TEST_F(ZarnImdbManagerTest, ConcurrentWritersOnOneFileLoseNothing) {
  // Two spellings of one file share its one connection: the writers queue on it and never meet
  // in SQLite's file locks, whose busy wait polls and can starve one of them on a loaded machine.
  const std::string alias = dir_.path() + "/./main.sqlite";
  ASSERT_TRUE(Db()->initDb(alias));
  constexpr int kThreads = 4;
  constexpr int kPerThread = 150;
  CaptureAppender log(4);
  std::atomic<int> stored{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string& path = t % 2 == 0 ? path_ : alias;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        if (i % 10 == 0) {
          ZarnImdbManager::Batch batch(Db(), path);
          int added = 0;
          for (int k = 0; k < 5; ++k) {
            if (Db()->addContactToDB(path, FullContact(id + "-batch-" + std::to_string(k)))) {
              ++added;
            } else {
              ++failed;
            }
          }
          if (batch.commit()) {
            stored += added;
          } else {
            ++failed;
          }
        }
        if (!Db()->addContactToDB(path, FullContact(id))) {
          ++failed;
          continue;
        }
        ++stored;
        if (!Db()->isContactExsit(path, id)) ++failed;
        if (!Db()->updateContactToDB(path, FullContact(id, "renamed"))) ++failed;
        std::vector<std::string> ids;
        if (i % 25 == 0 && !Db()->getAllContactUsernames(path, ids, 5000)) ++failed;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ContactRows(), stored.load());
  EXPECT_EQ(stored.load(), kThreads * kPerThread * 3 / 2);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(Failures(log), std::vector<std::string>{});
  ASSERT_TRUE(Db()->unInitDb(alias));
}

// Every spelling of one folder reaches the one connection of its file, and each is counted as a
// user of it: the file stays open until the last of them leaves.
TEST_F(ZarnImdbManagerTest, EverySpellingOfOneFolderSharesOneConnection) {
  namespace fs = std::filesystem;
  const std::string link = dir_.file("link");
  fs::create_directory_symlink(dir_.path(), link);
  const std::vector<std::string> spellings = {
      dir_.path() + "//main.sqlite", dir_.path() + "/./main.sqlite", link + "/main.sqlite",
      link + "/../" + fs::path(dir_.path()).filename().native() + "/main.sqlite"};
  ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("a")));
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(ZarnImdbManager::CanonicalPath(spelling), ZarnImdbManager::CanonicalPath(path_));
    ASSERT_TRUE(Db()->initDb(spelling));
    EXPECT_TRUE(Db()->isContactExsit(spelling, "a"));
  }
  EXPECT_EQ(OpenDescriptors(path_), 1);
  {
    // A batch opened under one spelling takes the writes of every other on its thread.
    ZarnImdbManager::Batch batch(Db(), spellings[2]);
    ASSERT_TRUE(Db()->addContactToDB(spellings[0], FullContact("b")));
    batch.rollback();
  }
  EXPECT_FALSE(Db()->isContactExsit(path_, "b"));
  for (const std::string& spelling : spellings) ASSERT_TRUE(Db()->unInitDb(spelling));
  EXPECT_EQ(OpenDescriptors(path_), 1);
  EXPECT_TRUE(Db()->isContactExsit(path_, "a"));
  // A spelling whose users have all left names nothing any more.
  EXPECT_FALSE(Db()->isContactExsit(spellings[3], "a"));
  ASSERT_TRUE(Db()->unInitDb(path_));
  EXPECT_EQ(OpenDescriptors(path_), 0);
  EXPECT_FALSE(Db()->isContactExsit(path_, "a"));
}

// The store's write operations on a file that holds a contact and a friend request, and what
// the file then holds.
struct WriteCase {
  const char* name;
  std::function<bool(const std::string& path)> write;
};

std::vector<WriteCase> WriteCases() {
  return {
      {"addContactToDB",
       [](const std::string& p) { return Db()->addContactToDB(p, FullContact("new")); }},
      {"updateContactToDB",
       [](const std::string& p) {
         return Db()->updateContactToDB(p, FullContact("kept", "renamed"));
       }},
      {"deleteContactByZarnimId",
       [](const std::string& p) { return Db()->deleteContactByZarnimId(p, "kept"); }},
      {"deleteAllContacts", [](const std::string& p) { return Db()->deleteAllContacts(p); }},
      {"addVerifyContactItemToDB",
       [](const std::string& p) {
         return Db()->addVerifyContactItemToDB(p, "newcomer", VerifyRequest("newcomer", "t1"));
       }},
      {"putVerifyContactItemToDB",
       [](const std::string& p) {
         return Db()->putVerifyContactItemToDB(p, "asker", VerifyRequest("asker", "t2"));
       }},
      {"deleteVerifyContactItemByZarnimId",
       [](const std::string& p) { return Db()->deleteVerifyContactItemByZarnimId(p, "asker"); }},
      {"deleteAllVerifyContacts",
       [](const std::string& p) { return Db()->deleteAllVerifyContacts(p); }},
  };
}

// The fault VFS is installed before the fixture's database opens, so that its connection sees
// the faults.
class ZarnImdbManagerFaultTest : public ZarnImdbManagerTest {
 protected:
  void SetUp() override {
    zarn_test::InstallSqliteFaultVfs();
    ZarnImdbManagerTest::SetUp();
  }
  // The file back at one contact and one friend request.
  void Reset() {
    ASSERT_TRUE(Db()->deleteAllContacts(path_));
    ASSERT_TRUE(Db()->deleteAllVerifyContacts(path_));
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("kept")));
    ASSERT_TRUE(Db()->addVerifyContactItemToDB(path_, "asker", VerifyRequest("asker", "t0")));
  }
  // What the file holds, as another program reads it.
  std::string Held() {
    RawSqlite raw(path_);
    return raw.Value(
               "SELECT ifnull(group_concat(zarnimid || ':' || nickname), '') FROM "
               "(SELECT zarnimid, nickname FROM ContactDB ORDER BY zarnimid)") +
           " | " +
           raw.Value(
               "SELECT ifnull(group_concat(zarnimid || ':' || content), '') FROM "
               "(SELECT zarnimid, content FROM verfiycontactInfoDB ORDER BY zarnimid)");
  }
};

// A batch whose transaction cannot begin (the file's lock fails with an I/O error, or another
// connection holds the file past the busy wait) stores nothing: each write through it fails and
// is counted, whether the scope then commits or is left, and the connection is in order after
// it.
TEST_F(ZarnImdbManagerFaultTest, ABatchThatDidNotBeginStoresNothing) {
  enum class Fault { kLockError, kBusy };
  struct Case {
    const char* name;
    Fault fault;
    bool commit;
  };
  const Case kCases[] = {
      {"lock I/O error, then commit", Fault::kLockError, true},
      {"lock I/O error, scope left", Fault::kLockError, false},
      {"busy past the wait, then commit", Fault::kBusy, true},
  };
  const std::vector<WriteCase> writes = WriteCases();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Reset();
    const std::string before = Held();
    const unsigned long failures = Db()->failures(path_);
    CaptureAppender log(4);
    {
      std::optional<zarn_test::ScopedSqliteFault> fault;
      std::optional<RawSqlite> other;
      if (c.fault == Fault::kLockError) {
        fault.emplace(zarn_test::SqliteFile::kMainDb, zarn_test::SqliteOp::kLock);
      } else {
        other.emplace(path_);
        other->Exec("BEGIN IMMEDIATE");
      }
      ZarnImdbManager::Batch batch(Db(), path_);
      // The file is free again: only the batch's own beginning failed.
      fault.reset();
      if (other) other->Exec("ROLLBACK");
      other.reset();
      for (const WriteCase& write : writes) {
        SCOPED_TRACE(write.name);
        EXPECT_FALSE(write.write(path_));
      }
      {
        // A scope nested in it does not begin either.
        ZarnImdbManager::Batch inner(Db(), path_);
        EXPECT_FALSE(Db()->addContactToDB(path_, FullContact("inner")));
        EXPECT_FALSE(inner.commit());
      }
      if (c.commit) {
        EXPECT_FALSE(batch.commit());
      }
    }
    EXPECT_EQ(Held(), before);
    EXPECT_GE(Db()->failures(path_) - failures, writes.size() + 1);
    EXPECT_TRUE(log.contains("not begun, its writes fail"));
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("after")));
    EXPECT_TRUE(Db()->isContactExsit(path_, "after"));
  }
}

// A commit whose folder sync fails after the change took effect: the change may be in the file
// but is not surely durable, so the operation reports a failure, and the connection goes on
// with the file as it is.
TEST_F(ZarnImdbManagerFaultTest, AFailedFolderSyncAfterTheCommitIsReportedFailed) {
  std::vector<WriteCase> writes = WriteCases();
  writes.push_back({"a batch of one add", [](const std::string& p) {
                      ZarnImdbManager::Batch batch(Db(), p);
                      return Db()->addContactToDB(p, FullContact("new")) && batch.commit();
                    }});
  for (const WriteCase& write : writes) {
    SCOPED_TRACE(write.name);
    Reset();
    const unsigned long failures = Db()->failures(path_);
    bool written = true;
    {
      zarn_test::ScopedSqliteFault fault(zarn_test::SqliteFile::kJournal,
                                         zarn_test::SqliteOp::kDirSync);
      written = write.write(path_);
      EXPECT_EQ(fault.failures(), 1);
    }
    EXPECT_FALSE(written);
    EXPECT_GT(Db()->failures(path_), failures);
    // The store goes on: a write after it is stored, and it reads what the file holds.
    const std::string held = Held();
    ASSERT_TRUE(Db()->addContactToDB(path_, FullContact("after")));
    EXPECT_TRUE(Db()->isContactExsit(path_, "after"));
    ASSERT_TRUE(Db()->deleteContactByZarnimId(path_, "after"));
    EXPECT_EQ(Held(), held);
  }
}

TEST_F(ZarnImdbManagerTest, ClosingWhileAnotherThreadWritesIsClean) {
  std::atomic<bool> started{false};
  std::atomic<int> succeeded{0};
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) {
      if (Db()->addContactToDB(path_, FullContact(std::to_string(i)))) ++succeeded;
      started = true;
    }
  });
  while (!started) std::this_thread::yield();
  ASSERT_TRUE(Db()->unInitDb(path_));
  writer.join();
  // Every write reported as done is in the file; none after the close.
  EXPECT_EQ(ContactRows(), succeeded.load());
}

}  // namespace
