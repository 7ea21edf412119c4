#include "zarnim/zarn_im_storage/zarn_im_db.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <utility>

#include "common/zarn_keep_aside.h"
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

namespace {

// A writer of another process (or of the same file under another path) is waited for, not
// reported as SQLITE_BUSY.
constexpr int kBusyTimeoutMs = 10000;

// SQLite would create the file (and, after it, its journal) with the process's default mode;
// the contacts are the account's own. An existing file keeps its mode.
bool CreateOwnerOnly(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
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

// How opening a file failed.
enum class Failure {
  kNone,
  kContent,  // what the file holds is no sound database
  kMemory,   // SQLite ran out of memory, which damage can cause too
  kOther,    // a lock held elsewhere, the file system
};

// Opens `path` (created owner-only when missing), checks its pages and synchronises the schema.
// Null with `error` and `failure` set on failure.
std::unique_ptr<SQLite::Database> Connect(const std::string& path, std::string* error,
                                          Failure* failure) {
  *failure = Failure::kOther;
  if (!CreateOwnerOnly(path, error)) return nullptr;
  try {
    // Without SQLite's own lock on every call: the connection is used under the database's
    // mutex only (see ZarnImDb), one thread at a time.
    auto connection = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_NOMUTEX, kBusyTimeoutMs);
    const std::string damage = FindDamage(*connection);
    if (!damage.empty()) {
      *failure = Failure::kContent;
      *error = "damaged: " + damage;
      return nullptr;
    }
    // A header asking for a newer write format leaves the file read-only to this SQLite, found
    // once the check above has read it; every write of the id would fail. A file this process
    // may not write is another matter and stays as it is.
    if (sqlite3_db_readonly(connection->getHandle(), "main") == 1 &&
        ::access(path.c_str(), W_OK) == 0) {
      *failure = Failure::kContent;
      *error = "read-only: a newer write format";
      return nullptr;
    }
    ZarnImDbSchema::Sync(*connection);
    *failure = Failure::kNone;
    return connection;
  } catch (const SQLite::Exception& e) {
    // The statements run here are fixed: an SQL error, like a value of the wrong kind or size,
    // comes from what the file holds (an unsupported format, a mangled schema). Locks, the file
    // system and permissions have codes of their own.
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
        // A file this process may write that SQLite still will not write to says so in its
        // header (a newer write format); one it may not write stays where it is.
        if (::access(path.c_str(), W_OK) == 0) *failure = Failure::kContent;
        break;
      default:
        break;
    }
    *error = e.what();
  } catch (const std::exception& e) {
    *error = e.what();
  }
  return nullptr;
}

// Keeps what is at `path` aside; `error` says why not when it could not be moved.
bool MoveAside(const std::string& path, const std::string& why, std::string* error) {
  if (ZarnKeepAside(path, why)) return true;
  *error = path + " is " + why + " and could not be kept aside";
  return false;
}

}  // namespace

std::shared_ptr<ZarnImDb> ZarnImDb::Open(const std::string& path, std::string* error) {
  // Something other than a regular file would be refused on every start (a directory) or block
  // SQLite's reads (a FIFO), and a link would write the contacts wherever it leads. The same
  // holds for the files SQLite opens beside the database, which it opens without asking (a
  // FIFO as journal holds the open for ever).
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    const std::string file = path + suffix;
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
        !MoveAside(file, "not a regular file", error)) {
      return nullptr;
    }
  }
  Failure failure = Failure::kNone;
  std::unique_ptr<SQLite::Database> connection = Connect(path, error, &failure);
  // Some damage makes SQLite ask for impossible amounts of memory: a file that runs it out of
  // memory twice in a row counts as damaged.
  if (failure == Failure::kMemory) {
    connection = Connect(path, error, &failure);
    if (failure == Failure::kMemory) failure = Failure::kContent;
  }
  if (failure == Failure::kContent) {
    // The contacts come back from the server with the next download; the old file is kept so
    // that nothing is lost without a trace, and the application id works meanwhile. A file that
    // is only busy or cannot be opened stays where it is.
    if (!MoveAside(path, "unreadable (" + *error + ")", error)) return nullptr;
    connection = Connect(path, error, &failure);
  }
  if (connection == nullptr) return nullptr;
  return std::shared_ptr<ZarnImDb>(new ZarnImDb(std::move(connection)));
}

ZarnImDb::ZarnImDb(std::unique_ptr<SQLite::Database> connection)
    : connection_(std::move(connection)) {}

ZarnImDb::~ZarnImDb() { Close(); }

bool ZarnImDb::Run(const std::function<void(ZarnImDb&)>& work, std::string* error) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (connection_ == nullptr) {
    *error = "database closed";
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
    *error = e.what();
  }
  for (std::size_t i = first; i < in_use_.size(); ++i) in_use_[i]->tryReset();
  in_use_.resize(first);
  if (!done) failures_.fetch_add(1, std::memory_order_relaxed);
  return done;
}

SQLite::Statement& ZarnImDb::Statement(const char* sql) {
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

bool ZarnImDb::BeginBatch(std::string* error) {
  return Run(
      [](ZarnImDb& db) {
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
        SQLite::Database& connection = db.connection();
        if (--db.batch_depth_ > 0) {
          if (!commit) db.ExecInBatch("ROLLBACK TO batch");
          db.ExecInBatch("RELEASE batch");
        } else {
          const bool broken = std::exchange(db.batch_broken_, false);
          if (commit && !broken) {
            try {
              connection.exec("COMMIT");
            } catch (const std::exception&) {
              // A failed COMMIT may leave the transaction open; end it so that later writes are
              // not swallowed by it.
              connection.tryExec("ROLLBACK");
              throw;
            }
            return;
          }
          // Also when the transaction is gone already: nothing of it may stay open.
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
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  statements_.clear();
  in_use_.clear();
  connection_.reset();
}
