#include "tests/support/sys_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <limits>
#include <new>

// The allocator cannot be replaced where a sanitizer's must see every block.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_TEST_ALLOC_FAULT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARN_TEST_ALLOC_FAULT 0
#endif
#endif
#ifndef ZARN_TEST_ALLOC_FAULT
#define ZARN_TEST_ALLOC_FAULT 1
#endif

namespace zarn_test {
namespace {

constexpr const char* kNames[kSysCallKinds] = {"open",   "read",   "write", "fsync",
                                               "rename", "unlink", "mkdir", "ftruncate",
                                               "lock",   "thread", "alloc"};
constexpr int kErrors[kSysCallKinds] = {EMFILE, EIO, ENOSPC, EIO,    EIO,   EIO,
                                        ENOSPC, EIO, EIO,    EAGAIN, ENOMEM};

std::atomic<bool> g_armed{false};
std::atomic<int> g_kind{0};
std::atomic<unsigned long> g_k{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_met{false};
// A window's span, 0 in the other modes, and when it closes, in steady-clock nanoseconds (the
// largest value until its first call is met).
std::atomic<long long> g_window_span{0};
std::atomic<long long> g_window_end{0};
std::atomic<unsigned long> g_counts[kSysCallKinds];
thread_local int t_fixture = 0;

// A lock initialised before any constructor runs: the C library's calls may come first.
pthread_rwlock_t g_watch_lock = PTHREAD_RWLOCK_INITIALIZER;
SysCallWatcher* g_watcher = nullptr;  // guarded by g_watch_lock
// Spares the calls the lock while nobody watches.
std::atomic<bool> g_watching{false};

// Static storage of the executable, so that neither the counts nor a thread's mark allocate: the
// allocation replacements below count through them.

// The steady clock reads the system's clock without allocating.
long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the call; true when it is to fail, with errno set.
bool Fails(SysCall kind) {
  if (!g_armed.load(std::memory_order_relaxed) || t_fixture > 0) return false;
  const int index = static_cast<int>(kind);
  const unsigned long n = g_counts[index].fetch_add(1) + 1;
  if (g_kind.load() != index) return false;
  const unsigned long k = g_k.load();
  if (k == 0 || n < k) return false;
  const long long span = g_window_span.load();
  if (span > 0) {
    const long long now = Now();
    if (n == k) g_window_end.store(now + span);
    if (now >= g_window_end.load()) return false;
  } else if (n > k && !g_persistent.load()) {
    return false;
  }
  g_met.store(true);
  errno = kErrors[index];
  return true;
}

// What the lookup allocates is neither counted nor failed: a failure would leave the
// replacement without the function it forwards to.
template <typename Fn>
Fn Next(const char* name) {
  ++t_fixture;
  const auto next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
  --t_fixture;
  return next;
}

// Lets the watcher, if there is one, hear of a call that is not the test's own, as the test's own
// calls; errno stays as the call left it.
template <typename Hear>
void Tell(Hear hear) {
  if (!g_watching.load() || t_fixture > 0) return;
  const int saved = errno;
  ++t_fixture;
  ::pthread_rwlock_rdlock(&g_watch_lock);
  if (g_watcher != nullptr) hear(*g_watcher);
  ::pthread_rwlock_unlock(&g_watch_lock);
  --t_fixture;
  errno = saved;
}

// `call` (fsync or fdatasync of `fd`) and its result; when it succeeded, the watcher heard of it.
template <typename Call>
int Syncing(int fd, Call call) {
  const int result = call();
  if (result == 0) Tell([fd](SysCallWatcher& watcher) { watcher.Synced(fd); });
  return result;
}

// `call` (a write to `fd`) and its result; when it wrote, the watcher heard of it.
template <typename Call>
ssize_t Writing(int fd, Call call) {
  const ssize_t result = call();
  if (result > 0) Tell([fd](SysCallWatcher& watcher) { watcher.Wrote(fd); });
  return result;
}

// `call` (unlink, or rename onto `path`) and its result; when it succeeded, the watcher heard
// which file lost the name.
template <typename Call>
int Unlinking(int dir, const char* path, Call call) {
  struct stat gone {};
  const int saved = errno;
  const bool named = g_watching.load() && ::fstatat(dir, path, &gone, AT_SYMLINK_NOFOLLOW) == 0;
  errno = saved;
  const int result = call();
  if (result == 0 && named) Tell([&gone](SysCallWatcher& watcher) { watcher.Unlinked(gone); });
  return result;
}

bool TakesMode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

// Taking a lock can fail; letting one go does not, so only the former is counted.
bool TakesLock(int command, const void* argument) {
  const bool sets = command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK ||
                    command == F_OFD_SETLKW;
  return sets && static_cast<const struct flock*>(argument)->l_type != F_UNLCK;
}

// A window's span is 0 in the other modes.
void Start(SysCall kind, unsigned long k, bool persistent, long long window_span) {
  g_armed.store(false);
  for (auto& count : g_counts) count.store(0);
  g_met.store(false);
  g_kind.store(static_cast<int>(kind));
  g_k.store(k);
  g_persistent.store(persistent);
  g_window_span.store(window_span);
  g_window_end.store(std::numeric_limits<long long>::max());
  g_armed.store(true);
}

}  // namespace

const char* SysCallName(SysCall kind) { return kNames[static_cast<int>(kind)]; }

bool ParseSysCall(const std::string& name, SysCall* kind) {
  for (int i = 0; i < kSysCallKinds; ++i) {
    if (name == kNames[i]) {
      *kind = static_cast<SysCall>(i);
      return true;
    }
  }
  return false;
}

int SysCallError(SysCall kind) { return kErrors[static_cast<int>(kind)]; }

bool SysFaultAvailable(SysCall kind) { return kind != SysCall::kAlloc || ZARN_TEST_ALLOC_FAULT; }

void SysFault::Arm(SysCall kind, unsigned long k, bool persistent) {
  Start(kind, k, persistent, 0);
}

void SysFault::ArmWindow(SysCall kind, unsigned long k, std::chrono::milliseconds span) {
  Start(kind, k, false,
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()));
}

bool SysFault::WindowOpen() {
  return g_armed.load() && g_window_span.load() > 0 && g_met.load() && Now() < g_window_end.load();
}

void SysFault::Disarm() { g_armed.store(false); }

SysCallCounts SysFault::Counts() {
  SysCallCounts counts{};
  for (int i = 0; i < kSysCallKinds; ++i) counts[i] = g_counts[i].load();
  return counts;
}

bool SysFault::Met() { return g_met.load(); }

void SysFault::Watch(SysCallWatcher* watcher) {
  ::pthread_rwlock_wrlock(&g_watch_lock);
  g_watcher = watcher;
  g_watching.store(watcher != nullptr);
  ::pthread_rwlock_unlock(&g_watch_lock);
}

FixtureCalls::FixtureCalls() { ++t_fixture; }
FixtureCalls::~FixtureCalls() { --t_fixture; }

LibraryCalls::LibraryCalls() : saved_(t_fixture) { t_fixture = 0; }
LibraryCalls::~LibraryCalls() { t_fixture = saved_; }

}  // namespace zarn_test

using zarn_test::Fails;
using zarn_test::Next;
using zarn_test::Syncing;
using zarn_test::SysCall;
using zarn_test::TakesLock;
using zarn_test::TakesMode;
using zarn_test::Unlinking;
using zarn_test::Writing;

// These take the place of the C library's functions (and of the fortified forms the compiler
// may call instead) in the executable that links this file; exported, so that the shared
// libraries' calls reach them too. Each forwards to the next definition, the sanitizer's
// interceptor where there is one.
#define ZARN_TEST_INTERPOSE __attribute__((visibility("default")))

// An open-like call `name` whose mode argument follows `flags` when they ask for one.
#define ZARN_TEST_OPEN(name, params, args)                    \
  ZARN_TEST_INTERPOSE int name params {                       \
    static const auto next = Next<int(*) params>(#name);      \
    mode_t mode = 0;                                          \
    if (TakesMode(flags)) {                                   \
      va_list list;                                           \
      va_start(list, flags);                                  \
      mode = static_cast<mode_t>(va_arg(list, unsigned int)); \
      va_end(list);                                           \
    }                                                         \
    return Fails(SysCall::kOpen) ? -1 : next args;            \
  }

// A call `name` of `kind` that fails with -1.
#define ZARN_TEST_CALL(kind, ret, name, params, args)    \
  ZARN_TEST_INTERPOSE ret name params {                  \
    static const auto next = Next<ret(*) params>(#name); \
    return Fails(kind) ? -1 : next args;                 \
  }

extern "C" {

ZARN_TEST_OPEN(open, (const char* path, int flags, ...), (path, flags, mode))
ZARN_TEST_OPEN(open64, (const char* path, int flags, ...), (path, flags, mode))
ZARN_TEST_OPEN(openat, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
ZARN_TEST_OPEN(openat64, (int dir, const char* path, int flags, ...), (dir, path, flags, mode))
ZARN_TEST_CALL(SysCall::kOpen, int, __open_2, (const char* path, int flags), (path, flags))
ZARN_TEST_CALL(SysCall::kOpen, int, __open64_2, (const char* path, int flags), (path, flags))
ZARN_TEST_CALL(SysCall::kOpen, int, __openat_2, (int dir, const char* path, int flags),
               (dir, path, flags))
ZARN_TEST_CALL(SysCall::kOpen, int, __openat64_2, (int dir, const char* path, int flags),
               (dir, path, flags))
ZARN_TEST_CALL(SysCall::kOpen, int, mkstemp, (char* pattern), (pattern))
ZARN_TEST_CALL(SysCall::kOpen, int, mkostemp, (char* pattern, int flags), (pattern, flags))

ZARN_TEST_INTERPOSE FILE* fopen(const char* path, const char* how) {
  static const auto next = Next<FILE* (*)(const char*, const char*)>("fopen");
  return Fails(SysCall::kOpen) ? nullptr : next(path, how);
}
ZARN_TEST_INTERPOSE FILE* fopen64(const char* path, const char* how) {
  static const auto next = Next<FILE* (*)(const char*, const char*)>("fopen64");
  return Fails(SysCall::kOpen) ? nullptr : next(path, how);
}

ZARN_TEST_CALL(SysCall::kRead, ssize_t, read, (int fd, void* data, size_t size), (fd, data, size))
ZARN_TEST_CALL(SysCall::kRead, ssize_t, __read_chk, (int fd, void* data, size_t size, size_t room),
               (fd, data, size, room))
ZARN_TEST_CALL(SysCall::kRead, ssize_t, pread, (int fd, void* data, size_t size, off_t at),
               (fd, data, size, at))
ZARN_TEST_CALL(SysCall::kRead, ssize_t, pread64, (int fd, void* data, size_t size, off_t at),
               (fd, data, size, at))
ZARN_TEST_CALL(SysCall::kRead, ssize_t, __pread_chk,
               (int fd, void* data, size_t size, off_t at, size_t room), (fd, data, size, at, room))
ZARN_TEST_CALL(SysCall::kRead, ssize_t, __pread64_chk,
               (int fd, void* data, size_t size, off_t at, size_t room), (fd, data, size, at, room))

ZARN_TEST_INTERPOSE ssize_t write(int fd, const void* data, size_t size) {
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  if (fd <= 2) return next(fd, data, size);
  return Fails(SysCall::kWrite) ? -1 : Writing(fd, [&] { return next(fd, data, size); });
}
// A positioned write `name`, told to the watcher like `write`.
#define ZARN_TEST_PWRITE(name)                                                                  \
  ZARN_TEST_INTERPOSE ssize_t name(int fd, const void* data, size_t size, off_t at) {           \
    static const auto next = Next<ssize_t (*)(int, const void*, size_t, off_t)>(#name);         \
    return Fails(SysCall::kWrite) ? -1 : Writing(fd, [&] { return next(fd, data, size, at); }); \
  }
ZARN_TEST_PWRITE(pwrite)
ZARN_TEST_PWRITE(pwrite64)

#define ZARN_TEST_UNPAREN(...) __VA_ARGS__
// A call `name` of `kind` that fails with -1 and, done, is told to the watcher by `tell`
// (`Syncing` or `Unlinking`) with `subject`, the descriptor or the directory and name it acts on.
#define ZARN_TEST_TOLD_CALL(kind, name, params, args, tell, subject)                      \
  ZARN_TEST_INTERPOSE int name params {                                                   \
    static const auto next = Next<int(*) params>(#name);                                  \
    return Fails(kind) ? -1 : tell(ZARN_TEST_UNPAREN subject, [&] { return next args; }); \
  }

ZARN_TEST_TOLD_CALL(SysCall::kSync, fsync, (int fd), (fd), Syncing, (fd))
ZARN_TEST_TOLD_CALL(SysCall::kSync, fdatasync, (int fd), (fd), Syncing, (fd))
ZARN_TEST_TOLD_CALL(SysCall::kRename, rename, (const char* from, const char* to), (from, to),
                    Unlinking, (AT_FDCWD, to))
ZARN_TEST_TOLD_CALL(SysCall::kRename, renameat,
                    (int from_dir, const char* from, int to_dir, const char* to),
                    (from_dir, from, to_dir, to), Unlinking, (to_dir, to))
ZARN_TEST_TOLD_CALL(SysCall::kUnlink, unlink, (const char* path), (path), Unlinking,
                    (AT_FDCWD, path))
ZARN_TEST_TOLD_CALL(SysCall::kUnlink, unlinkat, (int dir, const char* path, int flags),
                    (dir, path, flags), Unlinking, (dir, path))
ZARN_TEST_CALL(SysCall::kMkdir, int, mkdir, (const char* path, mode_t mode), (path, mode))
ZARN_TEST_CALL(SysCall::kMkdir, int, mkdirat, (int dir, const char* path, mode_t mode),
               (dir, path, mode))
ZARN_TEST_CALL(SysCall::kTruncate, int, ftruncate, (int fd, off_t size), (fd, size))
ZARN_TEST_CALL(SysCall::kTruncate, int, ftruncate64, (int fd, off_t size), (fd, size))
ZARN_TEST_INTERPOSE int flock(int fd, int operation) {
  static const auto next = Next<int (*)(int, int)>("flock");
  return (operation & LOCK_UN) == 0 && Fails(SysCall::kLock) ? -1 : next(fd, operation);
}
ZARN_TEST_INTERPOSE int lockf(int fd, int command, off_t size) {
  static const auto next = Next<int (*)(int, int, off_t)>("lockf");
  return command != F_ULOCK && Fails(SysCall::kLock) ? -1 : next(fd, command, size);
}

// fcntl's third argument is an int or a pointer by command; both travel in the same register.
#define ZARN_TEST_FCNTL(name)                                                                   \
  ZARN_TEST_INTERPOSE int name(int fd, int command, ...) {                                      \
    static const auto next = Next<int (*)(int, int, ...)>(#name);                               \
    va_list list;                                                                               \
    va_start(list, command);                                                                    \
    void* argument = va_arg(list, void*);                                                       \
    va_end(list);                                                                               \
    return TakesLock(command, argument) && Fails(SysCall::kLock) ? -1                           \
                                                                 : next(fd, command, argument); \
  }
ZARN_TEST_FCNTL(fcntl)
ZARN_TEST_FCNTL(fcntl64)

ZARN_TEST_INTERPOSE int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                                       void* (*start)(void*), void* argument) {
  static const auto next =
      Next<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  // pthread_create reports its failure as its result, not in errno.
  if (Fails(SysCall::kThread)) return EAGAIN;
  return next(thread, attributes, start, argument);
}

}  // extern "C"

#if ZARN_TEST_ALLOC_FAULT

// The allocations forward to the C library's own entries, which need no lookup; what they
// return goes back through free as any other block.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void* __libc_valloc(size_t size);
void* __libc_pvalloc(size_t size);
}

namespace {

bool AllocFails() { return Fails(SysCall::kAlloc); }

bool PowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {

ZARN_TEST_INTERPOSE void* malloc(size_t size) {
  return AllocFails() ? nullptr : __libc_malloc(size);
}
ZARN_TEST_INTERPOSE void* calloc(size_t count, size_t size) {
  return AllocFails() ? nullptr : __libc_calloc(count, size);
}
// A realloc to nothing lets the block go: no allocation, nothing to fail.
ZARN_TEST_INTERPOSE void* realloc(void* block, size_t size) {
  if ((block == nullptr || size != 0) && AllocFails()) return nullptr;
  return __libc_realloc(block, size);
}
ZARN_TEST_INTERPOSE void* reallocarray(void* block, size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}
ZARN_TEST_INTERPOSE int posix_memalign(void** out, size_t alignment, size_t size) {
  if (!PowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  // posix_memalign reports its failure as its result and leaves errno as it was.
  const int saved = errno;
  void* block = AllocFails() ? nullptr : __libc_memalign(alignment, size);
  errno = saved;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
ZARN_TEST_INTERPOSE void* aligned_alloc(size_t alignment, size_t size) {
  return AllocFails() ? nullptr : __libc_memalign(alignment, size);
}
ZARN_TEST_INTERPOSE void* memalign(size_t alignment, size_t size) {
  return AllocFails() ? nullptr : __libc_memalign(alignment, size);
}
ZARN_TEST_INTERPOSE void* valloc(size_t size) {
  return AllocFails() ? nullptr : __libc_valloc(size);
}
ZARN_TEST_INTERPOSE void* pvalloc(size_t size) {
  return AllocFails() ? nullptr : __libc_pvalloc(size);
}

}  // extern "C"

// Every form of operator new, counted once each (not again in the malloc it would call). The
// blocks are the C library's, so the runtime's operator delete, which frees, lets them go.
namespace {

void* Allocate(size_t size) noexcept {
  return AllocFails() ? nullptr : __libc_malloc(size != 0 ? size : 1);
}

void* AllocateAligned(size_t size, std::align_val_t alignment) noexcept {
  return AllocFails() ? nullptr
                      : __libc_memalign(static_cast<size_t>(alignment), size != 0 ? size : 1);
}

void* OrThrow(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

ZARN_TEST_INTERPOSE void* operator new(size_t size) { return OrThrow(Allocate(size)); }
ZARN_TEST_INTERPOSE void* operator new[](size_t size) { return OrThrow(Allocate(size)); }
ZARN_TEST_INTERPOSE void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
ZARN_TEST_INTERPOSE void* operator new(size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
ZARN_TEST_INTERPOSE void* operator new(size_t size, std::align_val_t alignment,
                                       const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment,
                                         const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}

#endif  // ZARN_TEST_ALLOC_FAULT
