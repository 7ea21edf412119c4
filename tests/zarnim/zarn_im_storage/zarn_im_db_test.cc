// Opening "main.sqlite" that cannot serve as the database: what is there is kept aside with its
// bytes, a level 4 line names the problem and a fresh file works; a file that cannot be opened
// now (locked elsewhere, no descriptor or memory left, an I/O error) stays where it is and the
// next operation opens it.
#include "zarnim/zarn_im_storage/zarn_im_db.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/alloc_window.h"
#include "tests/support/capture_appender.h"
#include "tests/support/im_contact_db.h"
#include "tests/support/raw_sqlite.h"
#include "tests/support/sqlite_fault_vfs.h"
#include "tests/support/sys_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"
#include "zarnim/zarn_im_storage/zarn_im_db_manager.h"

namespace {

namespace fs = std::filesystem;
using zarn_test::CaptureAppender;
using zarn_test::Db;
using zarn_test::MakeContact;
using zarn_test::RawSqlite;
using zarn_test::ScopedSqliteFault;
using zarn_test::SqliteFile;
using zarn_test::SqliteOp;
using zarn_test::SysCall;
using zarn_test::SysFault;

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string RandomBytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  return bytes;
}

class ZarnImDbOpenTest : public ::testing::Test {
 protected:
  void TearDown() override {
    while (Db()->unInitDb(path_)) {
    }
  }

  // A valid file of pages of 512 bytes holding `rows` contacts; its bytes.
  std::string ValidFile(int rows) {
    EXPECT_TRUE(Db()->initDb(path_));
    {
      ZarnImdbManager::Batch batch(Db(), path_);
      // Long nicknames, so that few rows fill many pages.
      for (int i = 0; i < rows; ++i) {
        EXPECT_TRUE(Db()->addContactToDB(path_, MakeContact(Id(i), std::string(300, 'n'))));
      }
      EXPECT_TRUE(batch.commit());
    }
    EXPECT_TRUE(Db()->unInitDb(path_));
    // Small pages: the rows spread over many, as a large contact list does.
    RawSqlite(path_).Exec("PRAGMA page_size = 512; VACUUM");
    return zarn_test::ReadFile(path_);
  }

  static std::string Id(int i) { return "im-" + std::to_string(i); }

  // Names in the directory that start with "<file>.unreadable-".
  std::vector<std::string> Aside(const std::string& file = "main.sqlite") const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      const std::string name = entry.path().filename().string();
      if (name.rfind(file + ".unreadable-", 0) == 0) names.push_back(name);
    }
    return names;
  }

  // The fresh file holds and returns what is written now.
  void ExpectAWorkingDatabase() {
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path_)));
    EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
    ASSERT_TRUE(Db()->addContactToDB(path_, MakeContact("im-new")));
    EXPECT_TRUE(Db()->isContactExsit(path_, "im-new"));
  }

  zarn_test::TempDir dir_;
  const std::string path_ = dir_.file("main.sqlite");
};

TEST_F(ZarnImDbOpenTest, AnUnreadableFileIsKeptAsideWithItsBytesAndAFreshOneWorks) {
  struct Case {
    const char* what;
    // Damages the valid file of 40 contacts whose bytes are given.
    std::function<std::string(const std::string& valid)> damage;
    const char* problem;  // in the level 4 line
  };
  const Case cases[] = {
      {"random bytes", [](const std::string&) { return RandomBytes(8192, 7); },
       "is unreadable (file is not a database)"},
      {"shorter than a header", [](const std::string& valid) { return valid.substr(0, 50); },
       "is unreadable"},
      {"cut in the middle of its pages",
       [](const std::string& valid) { return valid.substr(0, valid.size() / 2 + 100); },
       "is unreadable"},
      {"a valid header over damaged pages",
       [](const std::string& valid) {
         std::string bytes = valid;
         const std::string noise = RandomBytes(bytes.size(), 11);
         for (std::size_t i = 512; i < bytes.size(); ++i) bytes[i] = noise[i];
         return bytes;
       },
       "is unreadable"},
      {"an index entry pointing at no row",
       [](const std::string& valid) {
         // The entry of "im-2" in the index of the contact ids: its row id made 252.
         std::string bytes = valid;
         const std::size_t entry = bytes.find(std::string("\x03\x15\x01im-2", 7));
         EXPECT_NE(entry, std::string::npos);
         if (entry != std::string::npos) bytes[entry + 7] = '\xfc';
         return bytes;
       },
       "is unreadable (damaged: "},
      {"a schema format this SQLite does not know",
       [](const std::string& valid) {
         std::string bytes = valid;
         bytes[47] = 5;  // the last byte of the big-endian schema format number
         return bytes;
       },
       "is unreadable (unsupported file format)"},
      {"a schema entry whose sizes run SQLite out of memory",
       [](const std::string& valid) {
         // The entry of the request table's index: its size and row id varints made endless.
         std::string bytes = valid;
         const std::size_t name =
             bytes.find(std::string("\0indexsqlite_autoindex_verfiycontactInfoDB_1", 44));
         EXPECT_NE(name, std::string::npos);
         if (name == std::string::npos) return bytes;
         for (std::size_t back : {7, 6, 5, 4, 2, 1}) bytes[name - back] = '\xff';
         return bytes;
       },
       "is unreadable (out of memory)"},
      {"a header asking for a newer write format",
       [](const std::string& valid) {
         std::string bytes = valid;
         bytes[18] = 3;  // the file format write version: above 2, SQLite only reads the file
         return bytes;
       },
       "is unreadable (read-only: a newer write format)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string damaged = c.damage(ValidFile(40));
    fs::remove(path_);
    WriteBytes(path_, damaged);
    for (const std::string& name : Aside()) fs::remove(dir_.file(name));

    CaptureAppender log(0);
    ASSERT_TRUE(Db()->initDb(path_));
    const std::vector<std::string> aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(zarn_test::ReadFile(dir_.file(aside[0])), damaged);
    EXPECT_EQ(zarn_test::FileMode(dir_.file(aside[0])), 0600);
    bool told = false;
    for (const auto& line : log.lines()) {
      told |= line.level == 4 && line.message.find(path_ + " " + c.problem) != std::string::npos &&
              line.message.find("kept as " + dir_.file(aside[0])) != std::string::npos;
    }
    EXPECT_TRUE(told);
    ExpectAWorkingDatabase();
    EXPECT_EQ(zarn_test::FileMode(path_), 0600);
    ASSERT_TRUE(Db()->unInitDb(path_));
    fs::remove(path_);
  }
}

TEST_F(ZarnImDbOpenTest, WhatIsNoRegularFileIsKeptAsideAndNothingBeyondItIsTouched) {
  zarn_test::TempDir elsewhere;
  const std::string target = elsewhere.file("other.sqlite");
  {
    RawSqlite raw(target);
    raw.Exec("CREATE TABLE t(x); INSERT INTO t VALUES (42)");
  }
  const std::string before = zarn_test::ReadFile(target);
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  const Case cases[] = {
      {"a directory",
       [](const std::string& path) {
         fs::create_directory(path);
         WriteBytes(path + "/inside", "kept");
       }},
      {"a FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"a link to another database",
       [&](const std::string& path) { fs::create_symlink(target, path); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make(path_);
    CaptureAppender log(4);
    ASSERT_TRUE(Db()->initDb(path_));
    const std::vector<std::string> aside = Aside();
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(log.contains(path_ + " is not a regular file: kept as " + dir_.file(aside[0])));
    ExpectAWorkingDatabase();
    EXPECT_EQ(zarn_test::FileMode(path_), 0600);
    ASSERT_TRUE(Db()->unInitDb(path_));
    fs::remove(path_);
    fs::remove_all(dir_.file(aside[0]));
  }
  EXPECT_EQ(zarn_test::ReadFile(target), before);
}

// SQLite opens its journal and write-ahead log beside the database by itself: a FIFO there
// would hold the open (and the caller) for ever, a link would be followed. They are kept aside
// like the database itself, which keeps its contacts.
TEST_F(ZarnImDbOpenTest, ALinkOrSpecialFileWhereSQLiteKeepsItsJournalIsKeptAside) {
  zarn_test::TempDir elsewhere;
  const std::string target = elsewhere.file("journal");
  WriteBytes(target, RandomBytes(4096, 3));
  struct Case {
    const char* suffix;
    const char* what;
    std::function<void(const std::string& path)> make;
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
  const auto link = [&](const std::string& path) { fs::create_symlink(target, path); };
  const Case cases[] = {
      {"-journal", "a FIFO", fifo},
      {"-journal", "a link", link},
      {"-journal", "a directory", [](const std::string& path) { fs::create_directory(path); }},
      {"-wal", "a FIFO", fifo},
      {"-wal", "a link", link},
      {"-shm", "a FIFO", fifo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.suffix) + " " + c.what);
    ValidFile(3);
    const std::string side = path_ + c.suffix;
    c.make(side);
    CaptureAppender log(4);
    std::promise<bool> opened;
    std::future<bool> result = opened.get_future();
    std::thread opener([&] { opened.set_value(Db()->initDb(path_)); });
    const bool returned = result.wait_for(zarn_test::kWaitCeiling) == std::future_status::ready;
    EXPECT_TRUE(returned);
    if (!returned) {
      // Lets an open blocked on the FIFO go on, so that the test ends.
      const int fd = ::open(side.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    opener.join();
    EXPECT_TRUE(result.get());
    const std::vector<std::string> aside = Aside(std::string("main.sqlite") + c.suffix);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(log.contains(side + " is not a regular file: kept as " + dir_.file(aside[0])));
    EXPECT_TRUE(Aside().empty());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Db()->isContactExsit(path_, Id(i)));
    ASSERT_TRUE(Db()->addContactToDB(path_, MakeContact("im-new")));
    EXPECT_TRUE(Db()->isContactExsit(path_, "im-new"));
    ASSERT_TRUE(Db()->unInitDb(path_));
    fs::remove_all(dir_.file(aside[0]));
    fs::remove(path_);
  }
  EXPECT_EQ(zarn_test::ReadFile(target), RandomBytes(4096, 3));
}

TEST_F(ZarnImDbOpenTest, AnEmptyFileIsAFreshDatabaseAndMovesNothing) {
  WriteBytes(path_, "");
  CaptureAppender log(4);
  ASSERT_TRUE(Db()->initDb(path_));
  EXPECT_TRUE(Aside().empty());
  EXPECT_TRUE(log.messages().empty());
  ExpectAWorkingDatabase();
}

TEST_F(ZarnImDbOpenTest, DamageFoundTwiceKeepsBothFiles) {
  for (unsigned seed : {1u, 2u}) {
    WriteBytes(path_, RandomBytes(4096, seed));
    ASSERT_TRUE(Db()->initDb(path_));
    ASSERT_TRUE(Db()->unInitDb(path_));
  }
  const std::vector<std::string> aside = Aside();
  ASSERT_EQ(aside.size(), 2u);
  std::vector<std::string> contents;
  for (const std::string& name : aside) contents.push_back(zarn_test::ReadFile(dir_.file(name)));
  EXPECT_NE(contents[0], contents[1]);
  for (unsigned seed : {1u, 2u}) {
    EXPECT_TRUE(contents[0] == RandomBytes(4096, seed) || contents[1] == RandomBytes(4096, seed));
  }
}

TEST_F(ZarnImDbOpenTest, AFileLockedElsewhereIsNotMovedAsideAndTheNextOperationOpensIt) {
  ValidFile(3);
  {
    RawSqlite holder(path_);
    holder.Exec("BEGIN EXCLUSIVE");
    CaptureAppender log(4);
    // Waits out the lock (ten seconds), then fails without touching the file.
    EXPECT_FALSE(Db()->initDb(path_));
    EXPECT_TRUE(log.contains("initDb(" + path_ + ") failed: database is locked (SQLite code 5"));
    EXPECT_TRUE(Aside().empty());
    holder.Exec("COMMIT");
  }
  // The lock is gone: the user Init counted finds the file without a second initDb.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Db()->isContactExsit(path_, Id(i)));
  EXPECT_TRUE(Aside().empty());
  EXPECT_TRUE(Db()->unInitDb(path_));
  EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
}

// Each faults the next opening of the file while it lives.
using OpenFault = std::function<std::shared_ptr<void>()>;

// SQLite out of memory: its allocations fail while the object lives, as under a tight
// `ulimit -v`.
class SqliteHeapLimit {
 public:
  SqliteHeapLimit() : before_(sqlite3_hard_heap_limit64(-1)) {
    sqlite3_hard_heap_limit64(sqlite3_memory_used() + 1);
  }
  ~SqliteHeapLimit() { sqlite3_hard_heap_limit64(before_); }

 private:
  const sqlite3_int64 before_;
};

OpenFault VfsFault(SqliteOp op, int error) {
  return [op, error] {
    return std::make_shared<ScopedSqliteFault>(SqliteFile::kMainDb, op, 0, error);
  };
}

// A file that cannot be opened now is no damaged file: it stays as it is, with its contacts, a
// level 4 line names SQLite's code and the errno, and once what kept it has passed the next
// operation opens it for the user that initDb counted.
TEST_F(ZarnImDbOpenTest, AFileThatCannotBeOpenedNowStaysAndTheNextOperationOpensIt) {
  struct Case {
    const char* what;
    OpenFault fault;
    const char* named;  // in the level 4 line
  };
  const Case cases[] = {
      {"no descriptor left", VfsFault(SqliteOp::kOpen, EMFILE),
       "unable to open database file (SQLite code 14, errno EMFILE (Too many open files))"},
      {"no file left in the system", VfsFault(SqliteOp::kOpen, ENFILE), "errno ENFILE"},
      {"no permission now", VfsFault(SqliteOp::kOpen, EACCES), "errno EACCES"},
      {"an I/O error reading it", VfsFault(SqliteOp::kRead, EIO),
       "disk I/O error (SQLite code 266, errno EIO"},
      {"an interrupted read", VfsFault(SqliteOp::kRead, EINTR), "errno EINTR"},
      {"opened only for reading", VfsFault(SqliteOp::kOpenForWriting, ENOMEM),
       "opened for reading only, not for writing"},
      {"SQLite out of memory", [] { return std::make_shared<SqliteHeapLimit>(); },
       "(SQLite code 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string bytes = ValidFile(3);
    {
      CaptureAppender log(4);
      const std::shared_ptr<void> fault = c.fault();
      EXPECT_FALSE(Db()->initDb(path_));
      EXPECT_TRUE(log.contains("initDb(" + path_ + ") failed: ")) << log.messages().size();
      EXPECT_TRUE(log.contains(c.named));
    }
    EXPECT_TRUE(Aside().empty());
    EXPECT_EQ(zarn_test::ReadFile(path_), bytes);

    CaptureAppender log(1);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Db()->isContactExsit(path_, Id(i)));
    EXPECT_TRUE(log.contains("opening " + path_ + " again, which could not be opened before"));
    ASSERT_TRUE(Db()->addContactToDB(path_, MakeContact("im-new")));
    EXPECT_TRUE(Aside().empty());
    ASSERT_TRUE(Db()->unInitDb(path_));
    fs::remove(path_);
  }
}

// SQLite reports a read that fails with EIO as damage: a statement ends SQLITE_CORRUPT, the
// integrity check finds a page it cannot get. Failing each read of the open in turn, that read
// alone or every read from it on: the file stays as it was, a failed open names the errno, and
// once reads work every row is found.
TEST_F(ZarnImDbOpenTest, AReadThatFailsDuringTheOpenIsNoDamage) {
  const std::string bytes = ValidFile(40);
  SysFault::Arm(SysCall::kRead, 0, false);
  ASSERT_TRUE(Db()->initDb(path_));
  SysFault::Disarm();
  ASSERT_TRUE(Db()->unInitDb(path_));
  const unsigned long reads = SysFault::Counts()[static_cast<int>(SysCall::kRead)];
  ASSERT_GT(reads, 3u);
  for (bool persistent : {false, true}) {
    for (unsigned long k = 1; k <= reads; ++k) {
      SCOPED_TRACE((persistent ? "persistent, read " : "transient, read ") + std::to_string(k));
      CaptureAppender log(4);
      SysFault::Arm(SysCall::kRead, k, persistent);
      const bool opened = Db()->initDb(path_);
      SysFault::Disarm();
      EXPECT_TRUE(Aside().empty());
      EXPECT_EQ(zarn_test::ReadFile(path_), bytes);
      if (persistent) {
        EXPECT_FALSE(opened);
        EXPECT_TRUE(log.contains("initDb(" + path_ + ") failed: "));
        EXPECT_TRUE(log.contains("errno EIO (Input/output error))"));
      }
      for (int i = 0; i < 40; ++i) EXPECT_TRUE(Db()->isContactExsit(path_, Id(i)));
      ASSERT_TRUE(Db()->unInitDb(path_));
    }
  }
}

// While the file cannot be opened, an operation tries once: a call on its own, the calls of one
// operation scope, a batch with the writes inside it; and a file whose last user left is not
// opened again.
TEST_F(ZarnImDbOpenTest, AFileThatCannotBeOpenedIsTriedOncePerOperation) {
  ValidFile(3);
  ScopedSqliteFault fault(SqliteFile::kMainDb, SqliteOp::kOpen, 0, EMFILE);
  EXPECT_FALSE(Db()->initDb(path_));
  EXPECT_EQ(fault.failures(), 1);
  EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
  EXPECT_EQ(fault.failures(), 2);
  {
    ZarnImdbManager::Operation operation(Db(), path_);
    EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
    EXPECT_FALSE(Db()->addContactToDB(path_, MakeContact("im-new")));
    {
      ZarnImdbManager::Operation nested(Db(), path_);
      EXPECT_FALSE(Db()->deleteContactByZarnimId(path_, Id(1)));
    }
    EXPECT_EQ(fault.failures(), 3);
  }
  {
    ZarnImdbManager::Batch batch(Db(), path_);
    for (int i = 10; i < 13; ++i) EXPECT_FALSE(Db()->addContactToDB(path_, MakeContact(Id(i))));
    EXPECT_FALSE(batch.commit());
    EXPECT_EQ(fault.failures(), 4);
  }
  EXPECT_FALSE(Db()->unInitDb(path_));
  EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
  EXPECT_EQ(fault.failures(), 4);
}

// Operations of several threads find the file that could not be opened at once; one of them
// opens it, the others use that one connection or fail, and the last user leaving meanwhile
// closes it under none of them (the sanitizer presets check the rest).
TEST_F(ZarnImDbOpenTest, OpeningAgainIsSafeAgainstOtherThreadsAndTheLastUser) {
  ValidFile(3);
  {
    ScopedSqliteFault fault(SqliteFile::kMainDb, SqliteOp::kOpen, 0, EMFILE);
    EXPECT_FALSE(Db()->initDb(path_));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        if (Db()->isContactExsit(path_, Id(0))) ++found;
        Db()->addContactToDB(path_,
                             MakeContact("im-" + std::to_string(t) + "-" + std::to_string(i)));
      }
    });
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (found.load() < 20 && std::chrono::steady_clock::now() < end) std::this_thread::yield();
  EXPECT_GE(found.load(), 20);
  EXPECT_TRUE(Db()->unInitDb(path_));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(Db()->isContactExsit(path_, Id(0)));
  EXPECT_TRUE(Aside().empty());
  RawSqlite raw(path_);
  EXPECT_EQ(raw.Value("PRAGMA integrity_check"), "ok");
}

// SQLite's warnings: it logs one each time it opens a file on 0, 1 or 2 before moving it.
std::atomic<int> g_sqlite_warnings{0};

void CountWarnings(void*, int code, const char*) {
  if ((code & 0xff) == SQLITE_WARNING) ++g_sqlite_warnings;
}

// A host that closed 0, 1 and 2 before the database is opened: across many writes, each of which
// makes and removes the journal, no file of SQLite's opens there even for a moment, and once the
// database is closed the host finds them free again, as it left them. Run in a child of fork(),
// so that the test's process keeps its own; its exit code is the number of the check that failed.
TEST_F(ZarnImDbOpenTest, NoFileOpensOnAFreeStandardDescriptorWhileTheDatabaseIsOpen) {
  ValidFile(3);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    const auto free_std = [] {
      return ::fcntl(0, F_GETFD) < 0 && ::fcntl(1, F_GETFD) < 0 && ::fcntl(2, F_GETFD) < 0;
    };
    // The log is set before SQLite starts; the parent's start is undone in this process only.
    if (sqlite3_shutdown() != SQLITE_OK ||
        sqlite3_config(SQLITE_CONFIG_LOG, &CountWarnings, nullptr) != SQLITE_OK ||
        sqlite3_initialize() != SQLITE_OK) {
      ::_exit(1);
    }
    if (!Db()->initDb(path_)) ::_exit(2);
    for (int i = 0; i < 50; ++i) {
      if (!Db()->addContactToDB(path_, MakeContact("im-written-" + std::to_string(i)))) ::_exit(3);
    }
    if (g_sqlite_warnings.load() != 0) ::_exit(4);
    if (!Db()->unInitDb(path_)) ::_exit(5);
    ::_exit(free_std() ? 0 : 6);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Every allocation of the library's calls fails while it lives; the test's thread keeps its own
// apart (`FixtureCalls`).
class AllocShortage {
 public:
  AllocShortage() { SysFault::Arm(SysCall::kAlloc, 1, /*persistent=*/true); }
  ~AllocShortage() { SysFault::Disarm(); }
  AllocShortage(const AllocShortage&) = delete;
  AllocShortage& operator=(const AllocShortage&) = delete;
};

// A shortage that eases shortly after the commit met it, while the failed end is tried again.
class EasingAllocShortage {
 public:
  EasingAllocShortage() { window_.Open(std::chrono::milliseconds(10)); }

 private:
  zarn_test::AllocWindow window_;
};

// A batch whose commit fails (and the rollback after it, when memory is short) reports failure,
// and no transaction stays open for later writes to fall into: every write reported stored is
// on disk after the file is closed and opened again, the batch's contacts are not, and once the
// fault has passed writes and batches are stored again.
TEST(ZarnImDbEndTest, NothingIsReportedStoredThatIsNotOnDiskAfterAFailedCommit) {
  const zarn_test::FixtureCalls own;
  zarn_test::InstallSqliteFaultVfs();
  struct Case {
    const char* what;
    OpenFault fault;      // makes the COMMIT fail while it lives
    int writes_in_fault;  // writes made before the fault ends
  };
  const Case cases[] = {
      {"SQLite out of memory", [] { return std::make_shared<SqliteHeapLimit>(); }, 0},
      {"SQLite out of memory for the next writes too",
       [] { return std::make_shared<SqliteHeapLimit>(); }, 2},
      {"every allocation failing", [] { return std::make_shared<AllocShortage>(); }, 0},
      {"every allocation failing for the next writes too",
       [] { return std::make_shared<AllocShortage>(); }, 2},
      {"memory that returns during the rollback's pauses",
       [] { return std::make_shared<EasingAllocShortage>(); }, 0},
      {"the journal cannot be synced",
       [] { return std::make_shared<ScopedSqliteFault>(SqliteFile::kJournal, SqliteOp::kSync); },
       1},
  };
  zarn_test::TempDir dir;
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.file("case-" + std::to_string(index++) + ".sqlite");
    const std::vector<std::string> batch_ids = {"im-batch-0", "im-batch-1", "im-batch-2"};
    const std::vector<std::string> in_fault_ids = {"im-in-fault-0", "im-in-fault-1"};
    // Made before the fault: a contact allocates.
    const zarnim::Contact in_fault[2] = {MakeContact(in_fault_ids[0]),
                                         MakeContact(in_fault_ids[1])};
    const std::vector<std::string> after_ids = {"im-after-0", "im-after-1"};
    ASSERT_TRUE(Db()->initDb(path));
    bool committed = true;
    bool stored_in_fault[2] = {false, false};
    {
      ZarnImdbManager::Batch batch(Db(), path);
      for (const std::string& id : batch_ids) {
        ASSERT_TRUE(Db()->addContactToDB(path, MakeContact(id)));
      }
      std::shared_ptr<void> fault = c.fault();
      {
        const zarn_test::LibraryCalls library;
        committed = batch.commit();
        for (int i = 0; i < c.writes_in_fault; ++i) {
          // A write that cannot encode its contact throws: that too is no report of a store.
          try {
            stored_in_fault[i] = Db()->addContactToDB(path, in_fault[i]);
          } catch (const std::bad_alloc&) {
          }
        }
      }
      fault.reset();
    }
    EXPECT_FALSE(committed);
    EXPECT_TRUE(Db()->addContactToDB(path, MakeContact(after_ids[0])));
    {
      ZarnImdbManager::Batch batch(Db(), path);
      EXPECT_TRUE(Db()->addContactToDB(path, MakeContact(after_ids[1])));
      EXPECT_TRUE(batch.commit());
    }

    ASSERT_TRUE(Db()->unInitDb(path));
    ASSERT_TRUE(Db()->initDb(path));
    for (const std::string& id : batch_ids) {
      EXPECT_EQ(Db()->isContactExsit(path, id), committed) << id;
    }
    for (int i = 0; i < c.writes_in_fault; ++i) {
      if (stored_in_fault[i]) {
        EXPECT_TRUE(Db()->isContactExsit(path, in_fault_ids[i])) << i;
      }
    }
    for (const std::string& id : after_ids) EXPECT_TRUE(Db()->isContactExsit(path, id)) << id;
    ASSERT_TRUE(Db()->unInitDb(path));
  }
}

}  // namespace
