#include "zarnim/zarn_im_storage/zarn_im_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "common/util.h"
#include "common/zarn_keep_aside.h"
#include "common/zarn_open_file.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_with_memory.h"
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

namespace {

// Of the files SQLite may make beside the database (the journal, or the write-ahead log "-wal"
// and its index "-shm"), the one with the longest path.
constexpr char kJournalSuffix[] = "-journal";

// A writer of another process (or of the same file under another path) is waited for, not
// reported as SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;

// "errno EMFILE (Too many open files)": what a line needs to tell a file that cannot be opened
// now from one whose content is at fault.
std::string ErrnoText(int error) {
  const char* name = ::strerrorname_np(error);
  return std::string("errno ") + (name != nullptr ? name : std::to_string(error)) + " (" +
         std::strerror(error) + ")";
}

// SQLite would create the file (and, after it, its journal) with the process's default mode;
// the contacts are the account's own. An existing file keeps its mode.
bool CreateOwnerOnly(const std::string& path, std::string* error) {
  const int fd = ZarnOpenFile(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + ErrnoText(errno);
    return false;
  }
  ::close(fd);
  return true;
}

// What is wrong with the open file, "" when nothing is. Damage shows only in the pages a read
// happens to touch: found here, not halfway through a contact download. The full check, since an
// index that disagrees with its table fails writes that the quick one lets through; a list of
// contacts takes it in milliseconds.
std::string FindDamage(SQLite::Database& connection) {
  SQLite::Statement check(connection, "PRAGMA integrity_check(1)");
  const std::string verdict = check.executeStep() ? check.getColumn(0).getString() : "";
  return verdict == "ok" ? "" : verdict;
}

// True when the header of the file at `path` asks for a newer write format (its byte 18 above
// 2), which leaves the file read-only to this SQLite: every write of the id would fail. Read here
// rather than taken from a connection that came out read-only, since SQLite also falls back to
// reading when opening for writing fails for a passing reason.
bool AsksNewerWriteFormat(const std::string& path) {
  const int fd = ZarnOpenFile(path, O_RDONLY);
  if (fd < 0) return false;
  unsigned char version = 0;
  const bool newer = ::pread(fd, &version, 1, 18) == 1 && version > 2;
  ::close(fd);
  return newer;
}

bool Writable(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }

// Why a call that found the connection in a transaction no batch holds could not end it.
constexpr char kLeftOpen[] =
    "a transaction left open by a failed end could not be rolled back (out of memory)";

// Sets `error` to `text`, or leaves it empty when even that cannot be had: telling why a call
// failed must not throw out of it.
void Tell(std::string* error, const char* text) noexcept {
  try {
    *error = text;
  } catch (const std::bad_alloc&) {
    error->clear();
  }
}

// More than a sound contact database asks of SQLite at once; what SQLite may take now.
constexpr sqlite3_uint64 kMemoryProbeBytes = sqlite3_uint64{64} << 20;

// True when SQLite cannot have the probe's memory now: the process is short of memory, so
// running out of it says nothing about the file.
bool MemoryShort() {
  void* probe = sqlite3_malloc64(kMemoryProbeBytes);
  if (probe == nullptr) return true;
  sqlite3_free(probe);
  return false;
}

// How opening a file failed.
enum class Failure {
  kNone,
  kContent,  // what the file holds is no sound database
  kMemory,   // SQLite ran out of memory, which damage can cause too
  kOther,    // a lock held elsewhere, the file system, the process's limits
};

// What a failed open reports besides its message: SQLite's extended code and the errno of the
// system call that failed, each 0 when there is none.
struct Codes {
  int sqlite = 0;
  int system = 0;
};

// " (SQLite code 14, errno EMFILE (...))", "" when there is neither.
std::string CodesText(const Codes& codes) {
  std::string text;
  if (codes.sqlite != 0) text = "SQLite code " + std::to_string(codes.sqlite);
  if (codes.system != 0) text += (text.empty() ? "" : ", ") + ErrnoText(codes.system);
  return text.empty() ? "" : " (" + text + ")";
}

// Opens `path` (created owner-only when missing), checks its pages and synchronises the schema.
// Null with `error`, `failure` and `codes` set on failure.
std::unique_ptr<SQLite::Database> Connect(const std::string& path,
                                          const ZarnImDbSchema::BeforeCreate& before_create,
                                          std::string* error, Failure* failure, Codes* codes) {
  *failure = Failure::kOther;
  *codes = Codes{};
  if (!CreateOwnerOnly(path, error)) return nullptr;
  std::unique_ptr<SQLite::Database> connection;
  try {
    // Without SQLite's own lock on every call: the connection is used under the database's
    // mutex only (see ZarnImDb), one thread at a time.
    connection = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
    // A commit deletes the rollback journal; until the folder is synced after that deletion, a
    // power loss brings the journal back and the next open rolls the reported change back.
    // EXTRA syncs the folder at each commit, before the change is reported.
    connection->exec(ZarnImDb::kSynchronousPragma);
    std::string unfit = FindDamage(*connection);
    if (!unfit.empty()) unfit = "damaged: " + unfit;
    // A file this process may only read is used as it is; one it may write but got only for
    // reading either asks for a newer write format or could not be opened for writing now.
    if (unfit.empty() && sqlite3_db_readonly(connection->getHandle(), "main") == 1 &&
        Writable(path)) {
      if (!AsksNewerWriteFormat(path)) {
        const int system_errno = sqlite3_system_errno(connection->getHandle());
        *error = "opened for reading only, not for writing";
        if (system_errno != 0) *error += " (" + ErrnoText(system_errno) + ")";
        return nullptr;
      }
      unfit = "read-only: a newer write format";
    }
    if (unfit.empty()) unfit = ZarnImDbSchema::Unfit(*connection);
    if (!unfit.empty()) {
      *failure = Failure::kContent;
      *error = unfit;
      return nullptr;
    }
    ZarnImDbSchema::Sync(*connection, before_create);
    *failure = Failure::kNone;
    return connection;
  } catch (const SQLite::Exception& e) {
    const int captured_errno = errno;
    // The statements run here are fixed: an SQL error, like a value of the wrong kind or size,
    // comes from what the file holds (an unsupported format, a mangled schema). Locks, the file
    // system, permissions and the process's limits have codes of their own.
    switch (e.getErrorCode() & 0xff) {
      case SQLITE_NOTADB:
      case SQLITE_CORRUPT:
      case SQLITE_ERROR:
      case SQLITE_FORMAT:
      case SQLITE_TOOBIG:
      case SQLITE_MISMATCH:
        *failure = Failure::kContent;
        break;
      case SQLITE_NOMEM:
        *failure = Failure::kMemory;
        break;
      case SQLITE_READONLY:
        if (Writable(path) && AsksNewerWriteFormat(path)) *failure = Failure::kContent;
        break;
      default:
        break;
    }
    // Where a system call failed, its errno: the connection's, or of one that failed to open,
    // what that left behind.
    switch (e.getErrorCode() & 0xff) {
      case SQLITE_CANTOPEN:
      case SQLITE_IOERR:
      case SQLITE_FULL:
      case SQLITE_PERM:
        codes->system =
            connection != nullptr ? sqlite3_system_errno(connection->getHandle()) : captured_errno;
        break;
      default:
        break;
    }
    *error = e.what();
    codes->sqlite = e.getExtendedErrorCode();
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return nullptr;
}

// Connect, where running out of memory twice in a row while memory is to be had counts as
// damage: some damage makes SQLite ask for impossible amounts of it.
std::unique_ptr<SQLite::Database> Attempt(const std::string& path,
                                          const ZarnImDbSchema::BeforeCreate& before_create,
                                          std::string* error, Failure* failure, Codes* codes) {
  std::unique_ptr<SQLite::Database> connection =
      Connect(path, before_create, error, failure, codes);
  if (*failure == Failure::kMemory) {
    connection = Connect(path, before_create, error, failure, codes);
    if (*failure == Failure::kMemory) {
      *failure = MemoryShort() ? Failure::kOther : Failure::kContent;
    }
  }
  return connection;
}

// Keeps what is at `path` aside; `error` says why not when it could not be moved.
bool MoveAside(const std::string& path, const std::string& why, std::string* error) {
  if (ZarnKeepAside(path, why)) return true;
  *error = path + " is " + why + " and could not be kept aside";
  return false;
}

}  // namespace

std::shared_ptr<ZarnImDb> ZarnImDb::Open(const std::string& path,
                                         const ZarnImDbSchema::BeforeCreate& before_create,
                                         std::string* error) {
  // SQLite keeps its files off 0-2 too, but only after opening one there for a moment.
  const ZarnStdDescriptorsHeld held;
  // Something other than a regular file would be refused on every start (a directory) or block
  // SQLite's reads (a FIFO), and a link would write the contacts wherever it leads. The same
  // holds for the files SQLite opens beside the database, which it opens without asking (a
  // FIFO as journal holds the open for ever).
  for (const char* suffix : {"", kJournalSuffix, "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !MoveAside(file, "not a regular file", error)) {
      return nullptr;
    }
  }
  Failure failure = Failure::kNone;
  Codes codes;
  std::unique_ptr<SQLite::Database> connection =
      Attempt(path, before_create, error, &failure, &codes);
  if (failure == Failure::kContent) {
    // A read of the file that fails looks like damage to SQLite, both from a statement
    // (SQLITE_CORRUPT) and in the integrity check's verdict ("unable to get the page"). Damage
    // counts only when the file and its journal read whole and a second look finds it again; a
    // file that cannot be read now stays where it is, as one that cannot be opened. The links and
    // special files among them were kept aside above.
    for (const char* suffix : {"", kJournalSuffix, "-wal"}) {
      const int read_errno = ReadThrough(path + suffix);
      if (read_errno != 0 && read_errno != ENOENT) {
        *error = "a read of " + path + suffix + " failed (SQLite reported: " + *error + ")";
        codes.system = read_errno;
        failure = Failure::kOther;
        break;
      }
    }
    if (failure == Failure::kContent) {
      connection = Attempt(path, before_create, error, &failure, &codes);
    }
  }
  if (failure == Failure::kContent) {
    // The contacts come back from the server with the next download; the old file is kept so
    // that nothing is lost without a trace, and the application id works meanwhile. A file that
    // is only busy or cannot be opened stays where it is.
    if (!MoveAside(path, "unreadable (" + *error + ")", error)) return nullptr;
    connection = Connect(path, before_create, error, &failure, &codes);
  }
  if (connection == nullptr) {
    *error += CodesText(codes);
    return nullptr;
  }
  return std::shared_ptr<ZarnImDb>(new ZarnImDb(std::move(connection)));
}

std::size_t ZarnImDb::LongestFilePathBytes(const std::string& path) {
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  // A part that cannot be looked at now (no search permission) is counted as it is given.
  if (error) resolved = std::filesystem::path(path).lexically_normal();
  return resolved.native().size() + std::strlen(kJournalSuffix);
}

ZarnImDb::ZarnImDb(std::unique_ptr<SQLite::Database> connection)
    : held_(std::in_place), connection_(std::move(connection)) {}

ZarnImDb::~ZarnImDb() { Close(); }

bool ZarnImDb::Run(const std::function<void(ZarnImDb&)>& work, std::string* error) {
  ZarnLock lock(mutex_);
  if (connection_ == nullptr) {
    Tell(error, "database closed");
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Outside a batch the connection must be in autocommit: a transaction that an end which ran
  // out of memory left open would take this call's writes, report them stored, and lose them
  // when it is rolled back or the file is closed.
  if (batch_depth_ == 0 && !EndLeftTransaction()) {
    Tell(error, kLeftOpen);
    failures_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // Operations of a batch run nested in its lock; only the statements of this call are reset.
  const std::size_t first = in_use_.size();
  bool done = false;
  try {
    work(*this);
    done = true;
  } catch (const std::exception& e) {
    Tell(error, e.what());
  }
  for (std::size_t i = first; i < in_use_.size(); ++i) in_use_[i]->tryReset();
  in_use_.resize(first);
  // The same for a transaction that this call's own end (a savepoint's release, a commit) left
  // open: what it wrote is not stored.
  if (batch_depth_ == 0 && !EndLeftTransaction()) {
    if (done) Tell(error, kLeftOpen);
    done = false;
  }
  if (!done) failures_.fetch_add(1, std::memory_order_relaxed);
  return done;
}

bool ZarnImDb::EndLeftTransaction() {
  SQLite::Database& connection = *connection_;
  sqlite3* handle = connection.getHandle();
  if (sqlite3_get_autocommit(handle) != 0) return true;
  // A rollback needs memory too (its statement is compiled), which the failed end may just have
  // lacked: it is tried again after pauses.
  try {
    zarn_with_memory([&connection, handle] {
      connection.tryExec("ROLLBACK");
      if (sqlite3_get_autocommit(handle) == 0) throw std::bad_alloc();
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

SQLite::Statement& ZarnImDb::Statement(const char* sql) {
  // Called by the work that `Run` runs with the mutex held, through a std::function the
  // analysis does not follow.
  mutex_.AssertHeld();
  // SQLite may roll a transaction back on its own when a statement of it fails (an I/O error, a
  // full disk): the batch's later statements would then each commit alone, and a page would be
  // stored in part. They fail instead, and so does the batch.
  if (batch_depth_ > 0 && sqlite3_get_autocommit(connection_->getHandle()) != 0) {
    batch_broken_ = true;
    throw std::runtime_error("the batch's transaction was rolled back");
  }
  std::unique_ptr<SQLite::Statement>& statement = statements_[sql];
  if (statement == nullptr) {
    statement = std::make_unique<SQLite::Statement>(*connection_, sql);
  } else {
    statement->reset();
    statement->clearBindings();
  }
  in_use_.push_back(statement.get());
  return *statement;
}

SQLite::Database& ZarnImDb::connection() {
  // As for `Statement`.
  mutex_.AssertHeld();
  return *connection_;
}

bool ZarnImDb::BeginBatch(std::string* error) {
  return Run(
      [](ZarnImDb& db) {
        // `Run` holds it while it calls this.
        db.mutex_.AssertHeld();
        if (db.batch_depth_ == 0) {
          db.connection().exec("BEGIN IMMEDIATE");
        } else {
          // An inner level is a savepoint, so that rolling it back keeps what the outer levels
          // wrote.
          db.ExecInBatch("SAVEPOINT batch");
        }
        ++db.batch_depth_;
      },
      error);
}

bool ZarnImDb::EndBatch(bool commit, std::string* error) {
  const bool done = Run(
      [commit](ZarnImDb& db) {
        // `Run` holds it while it calls this.
        db.mutex_.AssertHeld();
        SQLite::Database& connection = db.connection();
        if (--db.batch_depth_ > 0) {
          if (!commit) db.ExecInBatch("ROLLBACK TO batch");
          db.ExecInBatch("RELEASE batch");
        } else {
          const bool broken = std::exchange(db.batch_broken_, false);
          // A failed COMMIT may leave the transaction open, and so may a failed ROLLBACK: `Run`
          // ends it before it returns, or fails.
          if (commit && !broken) {
            connection.exec("COMMIT");
            return;
          }
          connection.tryExec("ROLLBACK");
          if (commit) throw std::runtime_error("an inner batch failed: all rolled back");
        }
        // What the level wrote is not stored: a caller comparing the count sees it.
        if (!commit) db.failures_.fetch_add(1, std::memory_order_relaxed);
      },
      error);
  return done && commit;
}

void ZarnImDb::ExecInBatch(const char* sql) {
  try {
    connection_->exec(sql);
  } catch (const std::exception&) {
    // What the transaction holds is no longer what its levels kept.
    batch_broken_ = true;
    throw;
  }
}

void ZarnImDb::Close() {
  ZarnLock lock(mutex_);
  statements_.clear();
  in_use_.clear();
  connection_.reset();
  held_.reset();
}
