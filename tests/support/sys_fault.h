#ifndef TESTS_SUPPORT_SYS_FAULT_H_
#define TESTS_SUPPORT_SYS_FAULT_H_

#include <sys/stat.h>

#include <array>
#include <chrono>
#include <string>

namespace zarn_test {

// The kinds of system call the fault sweep fails, each with the error it fails with.
enum class SysCall {
  kOpen,      // open, openat, fopen, mkstemp (EMFILE)
  kRead,      // read, pread (EIO)
  kWrite,     // write, pwrite on descriptors above 2 (ENOSPC)
  kSync,      // fsync, fdatasync (EIO)
  kRename,    // rename, renameat (EIO)
  kUnlink,    // unlink, unlinkat (EIO)
  kMkdir,     // mkdir, mkdirat (ENOSPC)
  kTruncate,  // ftruncate (EIO)
  // taking a lock: flock, lockf, fcntl (EIO; a lock that another process holds, which SQLite
  // waits for, is not a failure of the system)
  kLock,
  kThread,  // pthread_create (EAGAIN)
  // an allocation: malloc, calloc, realloc, reallocarray, posix_memalign, aligned_alloc,
  // memalign, valloc, pvalloc (null, ENOMEM) and every form of operator new (std::bad_alloc,
  // or null for the nothrow forms); under AddressSanitizer and ThreadSanitizer too, whose
  // allocator still hands out every block that does not fail
  kAlloc,
};
constexpr int kSysCallKinds = 11;

const char* SysCallName(SysCall kind);
// False when `name` names no kind.
bool ParseSysCall(const std::string& name, SysCall* kind);
int SysCallError(SysCall kind);

// Calls of each kind, indexed by the kind's value.
using SysCallCounts = std::array<unsigned long, kSysCallKinds>;

// Hears of the calls that decide what a power loss or a kill leaves on disk, made by any thread
// through the replacements of this file, armed or not, but for the test's own (under a
// `FixtureCalls`); its calls, made as the test's own, are neither counted, failed nor heard. At
// most one at a time, set with `SysFault::Watch`; it must be thread-safe.
class SysCallWatcher {
 public:
  virtual ~SysCallWatcher() = default;
  // After a successful fsync or fdatasync of `fd`.
  virtual void Synced(int fd) = 0;
  // After a successful unlink, unlinkat, rename or renameat took a name from the file `gone` (as
  // lstat saw it just before), which may then have no name left.
  virtual void Unlinked(const struct stat& gone) = 0;
  // After a successful write, pwrite or pwrite64 to `fd` (above 2): a watcher that counts the
  // steps of a store's commit, which a power loss does not tell apart, hears them here.
  virtual void Wrote(int /*fd*/) {}
};

// Counts the process's calls of every kind from `Arm` on and fails the `k`-th of `kind` with its
// error: that call alone (transient), it and every later one (persistent), or every one for a
// while from it (`ArmWindow`); k = 0 only counts.
// The test executable must list tests/support/sys_fault.cc among its own sources and export its
// symbols (ENABLE_EXPORTS): it replaces the C library's functions there only, so that every
// shared library's calls (the SDK's, the platform libraries', SQLite's) reach it, on whatever
// thread they run. Calls a thread makes while it holds a `FixtureCalls` are neither counted nor
// failed. Under AddressSanitizer and ThreadSanitizer the allocations are failed in front of the
// sanitizer's allocator, which still sees every block made; the C functions' calls from the C
// library itself (strdup's, fopen's, a thread's start) and from the sanitizer's runtime are then
// neither counted nor failed, since the runtime cannot take their failure. Every form of operator
// new and the C functions' calls from anywhere else (SQLite's, OpenSSL's) are.
//
// A plain test fails the k-th allocation the library makes from now on its threads thus:
//   zarn_test::FixtureCalls own;  // the test's own allocations (gtest's, its fixtures') apart
//   SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
//   { zarn_test::LibraryCalls library; interface->Init(...); }  // counted, may fail
//   SysFault::Disarm();  // SysFault::Counts()[kAlloc] tells how many were made
// Callbacks of the library that the test handles on the library's threads take a
// `FixtureCalls` of their own. The counting allocates nothing, so it may be armed anywhere.
class SysFault {
 public:
  static void Arm(SysCall kind, unsigned long k, bool persistent);
  // The k-th call of `kind` and every later one fail until `span` has passed since the k-th (a
  // shortage that eases); after that none does. Counting goes on as with `Arm`. With `every`
  // above 1, only every `every`-th from the k-th on fails meanwhile (a shortage that some
  // allocations still get through).
  static void ArmWindow(SysCall kind, unsigned long k, std::chrono::milliseconds span,
                        unsigned long every = 1);
  // Whether a window was met and its span has not passed yet.
  static bool WindowOpen();
  // Counting and failing stop; the counts stay readable.
  static void Disarm();
  static SysCallCounts Counts();
  // Whether the k-th call of the armed kind was reached.
  static bool Met();
  // Sets the watcher (null: none). Returns when no call is in the one it replaces.
  static void Watch(SysCallWatcher* watcher);
};

// While an object lives, the calls of its thread are the test's own.
class FixtureCalls {
 public:
  FixtureCalls();
  ~FixtureCalls();
  FixtureCalls(const FixtureCalls&) = delete;
  FixtureCalls& operator=(const FixtureCalls&) = delete;
};

// While an object lives, the calls of its thread are counted again even under a
// `FixtureCalls`: a test that keeps its thread its own wraps each call into the library in one.
class LibraryCalls {
 public:
  LibraryCalls();
  ~LibraryCalls();
  LibraryCalls(const LibraryCalls&) = delete;
  LibraryCalls& operator=(const LibraryCalls&) = delete;

 private:
  int saved_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SYS_FAULT_H_
