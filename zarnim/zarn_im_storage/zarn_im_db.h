#ifndef ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_H_
#define ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_H_

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/zarn_open_file.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarnim/zarn_im_storage/zarn_im_db_schema.h"

namespace SQLite {
class Database;
class Statement;
}  // namespace SQLite

// One open contact database file: its single connection and the statements prepared on it.
// Used from any thread: `mutex_` serialises every use of the connection, so concurrent callers
// queue here instead of meeting SQLITE_BUSY; a batch holds it for its whole scope while the same
// thread runs operations inside it, hence recursive.
class ZarnImDb {
 public:
  // Opens `path`, creating it owner-only when missing, checks its pages and synchronises the
  // schema. What cannot serve as the database (no regular file, not a database, damaged pages, a
  // table whose key column is not its row id) is moved aside (logged at level 4) and a fresh file
  // made in its place; so is a link or special file where SQLite keeps its journal or write-ahead
  // log ("-journal", "-wal", "-shm"). Null with `error` set, naming SQLite's code and the errno,
  // when the file cannot be opened or read now (a lock held elsewhere past the wait, no
  // descriptor or memory left, an I/O error, no permission), which moves nothing, or a schema
  // statement fails. `before_create` (may be empty) runs before a table is created, which every
  // start of the store afresh ends with; when it fails the open fails too, as one that cannot be
  // made now (see `ZarnImDbSchema::Sync`).
  static std::shared_ptr<ZarnImDb> Open(const std::string& path,
                                        const ZarnImDbSchema::BeforeCreate& before_create,
                                        std::string* error);

  // SQLite's limit on a path (the unix VFS's MAX_PATHNAME): it opens no database whose journal
  // would have a longer path, since it could neither write the journal nor look for a hot one.
  static constexpr std::size_t kMaxPathBytes = 512;
  // The length of the path of the longest file SQLite may make for the database at `path`, its
  // journal, as SQLite makes it: absolute, with the links of the part that exists followed and
  // "." and ".." taken out. Reads the file system, changes nothing.
  static std::size_t LongestFilePathBytes(const std::string& path);

  // How every connection commits: with the rollback journal, its deletion synced with the
  // folder before a commit returns, so that no reported change is undone by a power loss.
  static constexpr char kSynchronousPragma[] = "PRAGMA synchronous = EXTRA";

  ~ZarnImDb();
  ZarnImDb(const ZarnImDb&) = delete;
  ZarnImDb& operator=(const ZarnImDb&) = delete;

  // Runs `work` holding the connection. False with `error` set when the file was closed or
  // `work` threw; a statement that failed leaves no partial write of its own. Outside a batch,
  // also false when a transaction was found open, before or after `work`, and could not be
  // rolled back: nothing is reported stored that a later rollback would take away.
  bool Run(const std::function<void(ZarnImDb&)>& work, std::string* error);
  // How many `Run`s have failed since the file was opened: a caller that must know whether
  // everything it wrote is stored compares it before and after.
  unsigned long failures() const { return failures_.load(std::memory_order_relaxed); }
  // Counts the failure of an operation that did not reach the connection (its batch did not
  // begin).
  void CountFailure() { failures_.fetch_add(1, std::memory_order_relaxed); }

  // Inside `Run` only: the statement for `sql` (a text of static storage), ready to bind, its
  // earlier values cleared. Run resets it when `work` ends, so that no read keeps the file
  // locked; a text bound without a copy need live only until then, since nothing steps the
  // statement again before it is rebound.
  SQLite::Statement& Statement(const char* sql);
  // Inside `Run` only.
  SQLite::Database& connection();

  // Transaction nesting of batches: the outermost level is the transaction, each inner one a
  // savepoint in it. `EndBatch` commits the level (`commit`) or rolls back what it wrote; it is
  // true when the level's writes are kept (an inner level's: until the outermost ends). A
  // rolled back level counts as a failure: what it wrote is not stored.
  bool BeginBatch(std::string* error);
  bool EndBatch(bool commit, std::string* error);
  ZarnRecursiveMutex& mutex() ZARN_RETURN_CAPABILITY(mutex_) { return mutex_; }

  // Closes the connection once no operation or batch of another thread uses it; later uses
  // fail.
  void Close();

 private:
  explicit ZarnImDb(std::unique_ptr<SQLite::Database> connection);
  // True when the connection is in autocommit, rolling back a transaction left open by an end
  // that failed (for lack of memory), with pauses when the rollback fails too.
  bool EndLeftTransaction() ZARN_REQUIRES(mutex_);
  // Runs a statement of an inner batch level; a failure keeps the outermost from committing.
  void ExecInBatch(const char* sql) ZARN_REQUIRES(mutex_);

  ZarnRecursiveMutex mutex_;
  // Free standard descriptors stay taken while the connection is open: SQLite opens its journal
  // on a write, and would open it on a free 0, 1 or 2 for a moment before moving it. Held for the
  // connection's life, not per statement, since each hold looks at 0-2 under a process-wide lock.
  std::optional<ZarnStdDescriptorsHeld> held_ ZARN_GUARDED_BY(mutex_);
  std::unique_ptr<SQLite::Database> connection_ ZARN_GUARDED_BY(mutex_);
  std::map<const char*, std::unique_ptr<SQLite::Statement>> statements_ ZARN_GUARDED_BY(mutex_);
  std::vector<SQLite::Statement*> in_use_ ZARN_GUARDED_BY(mutex_);
  int batch_depth_ ZARN_GUARDED_BY(mutex_) = 0;
  // An inner level could not begin or end: the outermost must not commit what is left.
  bool batch_broken_ ZARN_GUARDED_BY(mutex_) = false;
  std::atomic<unsigned long> failures_{0};
};

#endif  // ZARNIM_ZARN_IM_STORAGE_ZARN_IM_DB_H_
