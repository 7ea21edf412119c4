/*
 * Wraps SQLite's default VFS in one that can make chosen operations on chosen files fail.
 * InstallSqliteFaultVfs copies the default VFS once, replaces its Open and Delete, and widens
 * szOsFile so that each file holds a FaultFile header followed by the wrapped file. It then
 * registers the copy as the default. Open fills in the header and opens the wrapped file in the
 * space after it. Every file method forwards to the wrapped file, and Read, Write, Sync and Lock
 * ask Fails first. ScopedSqliteFault sets the shared atomics that Fails and FailsNow read, arming
 * them last.
 */
#include "tests/support/sqlite_fault_vfs.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace {

using zarn_test::SqliteFile;
using zarn_test::SqliteOp;

// A file of the wrapping VFS: its own header, then the wrapped VFS's file in the same block.
struct FaultFile {
  // Comes first, so the sqlite3_file pointer SQLite passes can be cast to a FaultFile.
  sqlite3_file base;
  sqlite3_file* real;
  // Only main database and main journal files are tracked, and only tracked files can fail.
  SqliteFile kind;
  bool tracked;
};

// g_file and g_op hold the enums as ints, and g_succeed counts down across every matching call.
std::atomic<bool> g_armed{false};
std::atomic<int> g_file{0};
std::atomic<int> g_op{0};
std::atomic<int> g_succeed{0};
std::atomic<int> g_failures{0};
std::atomic<int> g_vfs_error{EIO};
// How many more matching calls fail; negative: all.
std::atomic<int> g_vfs_fail_left{-1};
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file)->real; }

// A matching call past the ones that succeed first fails while failures are left.
bool FailsNow() {
  // Each matching call decrements the counter. With succeed_first = 2, the calls read 2, then 1,
  // and pass; the third reads 0 and goes on to fail.
  if (g_succeed.fetch_sub(1) > 0) return false;
  int left = g_vfs_fail_left.load();
  // A negative count means unlimited failures: the loop exits without exchanging. A positive count
  // is decremented by compare-and-swap, which reloads `left` and retries if another thread changed
  // it. With fail_times = 1, the first call fails and the next sees 0.
  do {
    if (left == 0) return false;
  } while (left > 0 && !g_vfs_fail_left.compare_exchange_weak(left, left - 1));
  g_failures.fetch_add(1);
  return true;
}

bool Fails(sqlite3_file* file, SqliteOp op) {
  const auto* f = reinterpret_cast<FaultFile*>(file);
  if (!g_armed.load() || !f->tracked || g_file.load() != static_cast<int>(f->kind) ||
      g_op.load() != static_cast<int>(op)) {
    return false;
  }
  return FailsNow();
}

int Close(sqlite3_file* file) {
  sqlite3_file* real = Real(file);
  // No methods means the wrapped open never set up the file, so there is nothing to close.
  return real->pMethods != nullptr ? real->pMethods->xClose(real) : SQLITE_OK;
}
int Read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  if (Fails(file, SqliteOp::kRead)) {
    // The chosen errno goes out alongside SQLite's read error code.
    errno = g_vfs_error.load();
    return SQLITE_IOERR_READ;
  }
  return Real(file)->pMethods->xRead(Real(file), data, amount, offset);
}
int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  if (Fails(file, SqliteOp::kWrite)) return SQLITE_IOERR_WRITE;
  return Real(file)->pMethods->xWrite(Real(file), data, amount, offset);
}
// Truncate and the other unchecked methods only forward, so they never fail here.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
  if (Fails(file, SqliteOp::kSync)) return SQLITE_IOERR_FSYNC;
  return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int lock) {
  if (Fails(file, SqliteOp::kLock)) return SQLITE_IOERR_LOCK;
  return Real(file)->pMethods->xLock(Real(file), lock);
}
int Unlock(sqlite3_file* file, int lock) { return Real(file)->pMethods->xUnlock(Real(file), lock); }
int CheckReservedLock(sqlite3_file* file, int* out) {
  return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
  return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) { return Real(file)->pMethods->xSectorSize(Real(file)); }
int DeviceCharacteristics(sqlite3_file* file) {
  return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
  return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) { Real(file)->pMethods->xShmBarrier(Real(file)); }
int ShmUnmap(sqlite3_file* file, int remove) {
  return Real(file)->pMethods->xShmUnmap(Real(file), remove);
}
int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  return Real(file)->pMethods->xFetch(Real(file), offset, amount, out);
}
int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* data) {
  return Real(file)->pMethods->xUnfetch(Real(file), offset, data);
}

const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // The wrapped file starts right after the header, in the block whose size szOsFile gives.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->tracked = (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL)) != 0;
  f->kind = (flags & SQLITE_OPEN_MAIN_DB) != 0 ? SqliteFile::kMainDb : SqliteFile::kJournal;
  // Both method pointers are cleared before anything can fail, so SQLite does not call Close on a
  // file that never opened.
  f->base.pMethods = nullptr;
  if (Fails(file, SqliteOp::kOpen)) {
    errno = g_vfs_error.load();
    return SQLITE_CANTOPEN;
  }
  // A failed open for writing becomes a read-only open without CREATE, and out_flags then reports
  // read-only to SQLite.
  if ((flags & SQLITE_OPEN_READWRITE) != 0 && Fails(file, SqliteOp::kOpenForWriting)) {
    flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)) | SQLITE_OPEN_READONLY;
  }
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  // SQLite closes a file whose methods are set, also after a failed open.
  f->base.pMethods = f->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

// Only a deletion that syncs its folder has a folder sync to fail: the journal's at a commit
// under "synchronous = EXTRA".
int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  // The real deletion runs first, so the journal is gone even when the folder sync is reported as
  // failed.
  const int rc = g_real->xDelete(g_real, name, sync_dir);
  if (rc != SQLITE_OK || sync_dir == 0 || !g_armed.load() ||
      g_file.load() != static_cast<int>(SqliteFile::kJournal) ||
      g_op.load() != static_cast<int>(SqliteOp::kDirSync) || !FailsNow()) {
    return rc;
  }
  errno = g_vfs_error.load();
  return SQLITE_IOERR_DIR_FSYNC;
}

}  // namespace

namespace zarn_test {

void InstallSqliteFaultVfs() {
  static std::once_flag once;
  // call_once means concurrent first callers install the VFS exactly once.
  std::call_once(once, [] {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    g_vfs = *g_real;
    g_vfs.pNext = nullptr;
    g_vfs.zName = "zarn-test-fault";
    // Rounded so that the wrapped file that follows the header stays aligned.
    g_vfs.szOsFile = static_cast<int>((sizeof(FaultFile) + 7) / 8 * 8) + g_real->szOsFile;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    // The second argument, 1, makes the copy the process's default, so connections opened
    // afterwards go through it.
    sqlite3_vfs_register(&g_vfs, 1);
  });
}

ScopedSqliteFault::ScopedSqliteFault(SqliteFile file, SqliteOp op, int succeed_first, int error,
                                     int fail_times) {
  InstallSqliteFaultVfs();
  g_vfs_error.store(error);
  g_vfs_fail_left.store(fail_times);
  g_file.store(static_cast<int>(file));
  g_op.store(static_cast<int>(op));
  g_succeed.store(succeed_first);
  g_failures.store(0);
  // Arming comes last, so Fails never sees a half-set fault.
  g_armed.store(true);
}

ScopedSqliteFault::~ScopedSqliteFault() { g_armed.store(false); }

int ScopedSqliteFault::failures() const { return g_failures.load(); }

}  // namespace zarn_test
