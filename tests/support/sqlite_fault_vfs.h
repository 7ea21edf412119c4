#ifndef TESTS_SUPPORT_SQLITE_FAULT_VFS_H_
#define TESTS_SUPPORT_SQLITE_FAULT_VFS_H_

#include <cerrno>

namespace zarn_test {

// Which file of a database a fault hits, and which of its operations.
enum class SqliteFile { kMainDb, kJournal };
// kOpen fails the file's open as a process out of descriptors would; kOpenForWriting fails only
// its opening for writing, after which SQLite reads it, as its own file system layer does when
// opening for writing fails; kRead fails reads with an I/O error; kLock fails taking or raising
// the file's lock with an I/O error (SQLITE_IOERR_LOCK); kDirSync, of the journal, fails the sync
// of its folder after its deletion, which took effect: the commit that deleted it is in the file
// but SQLite reports SQLITE_IOERR_DIR_FSYNC, as a file system whose folder sync fails makes it.
enum class SqliteOp { kWrite, kSync, kOpen, kOpenForWriting, kRead, kLock, kDirSync };

// Makes SQLite's operations of one kind on one kind of file fail while the object lives, as a
// full or failing disk or the process's limits would, with `error` as the system's errno where
// the operation has one: the first `succeed_first` matching calls still go through, so a commit
// can be cut after some of its pages reached the file, and only `fail_times` of them fail when
// that is not negative, so that one step (a transaction's beginning) fails and the next work. It
// works through a VFS that wraps the system's default one and becomes the process's default the
// first time an object is made (or `InstallSqliteFaultVfs` is called), so a connection only sees
// faults when it was opened after that. Tests linking it add SQLite::SQLite3. One object at a time;
// any thread.
class ScopedSqliteFault {
 public:
  ScopedSqliteFault(SqliteFile file, SqliteOp op, int succeed_first = 0, int error = EIO,
                    int fail_times = -1);
  ~ScopedSqliteFault();
  ScopedSqliteFault(const ScopedSqliteFault&) = delete;
  ScopedSqliteFault& operator=(const ScopedSqliteFault&) = delete;

  // How many matching calls failed so far.
  int failures() const;
};

// Makes the wrapping VFS the default without arming a fault; call it before the code under test
// opens its database.
void InstallSqliteFaultVfs();

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SQLITE_FAULT_VFS_H_
