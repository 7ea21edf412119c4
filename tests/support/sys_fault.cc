#include "tests/support/sys_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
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
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

// Where a sanitizer owns the allocator, the replacements count and fail, then hand on to its
// entries (its interceptors of the C functions, its operator new): it still sees every block, and
// its operator delete still matches what its new handed out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZARN_TEST_SANITIZED_ALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZARN_TEST_SANITIZED_ALLOC 1
#endif
#endif
#ifndef ZARN_TEST_SANITIZED_ALLOC
#define ZARN_TEST_SANITIZED_ALLOC 0
#endif

// The C library's allocations come before the sanitizer has set up the shadow that its checks
// read: the path they take here is left unchecked. The replacements jump to what they forward
// to, leaving no frame of theirs: LeakSanitizer takes the blocks whose allocating caller is the
// dynamic linker for its own, and reads that caller from the frame above its entry.
#define ZARN_TEST_UNCHECKED __attribute__((no_sanitize("address", "thread", "undefined")))
#define ZARN_TEST_FORWARDS __attribute__((optimize("optimize-sibling-calls")))

namespace zarn_test {
namespace {

constexpr const char* kNames[kSysCallKinds] = {"open",   "read",   "write", "fsync",
                                               "rename", "unlink", "mkdir", "ftruncate",
                                               "lock",   "thread", "alloc"};
constexpr int kErrors[kSysCallKinds] = {EMFILE, EIO, ENOSPC, EIO,    EIO,   EIO,
                                        ENOSPC, EIO, EIO,    EAGAIN, ENOMEM};

// Read through the compiler's own atomics, which need no call: the first allocations come before
// a sanitizer's runtime is ready, and an unarmed count must read nothing it checks.
bool g_armed = false;
std::atomic<int> g_kind{0};
std::atomic<unsigned long> g_k{0};
std::atomic<bool> g_persistent{false};
std::atomic<bool> g_met{false};
// A window's span, 0 in the other modes, and when it closes, in steady-clock nanoseconds (the
// largest value until its first call is met).
std::atomic<long long> g_window_span{0};
std::atomic<long long> g_window_end{0};
// In a window, only every this many-th call from the k-th on fails.
std::atomic<unsigned long> g_window_every{1};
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
ZARN_TEST_UNCHECKED long long Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts the call; true when it is to fail, with errno set.
ZARN_TEST_UNCHECKED bool Fails(SysCall kind) {
  if (!__atomic_load_n(&g_armed, __ATOMIC_RELAXED) || t_fixture > 0) return false;
  const int index = static_cast<int>(kind);
  const unsigned long n = g_counts[index].fetch_add(1) + 1;
  if (g_kind.load() != index) return false;
  const unsigned long k = g_k.load();
  if (k == 0 || n < k) return false;
  const long long span = g_window_span.load();
  if (span > 0) {
    const long long now = Now();
    if (n == k) g_window_end.store(now + span);
    if (now >= g_window_end.load() || (n - k) % g_window_every.load() != 0) return false;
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

#if ZARN_TEST_SANITIZED_ALLOC
}  // namespace
}  // namespace zarn_test

// A function of every sanitizer's runtime, to find it by.
extern "C" void __sanitizer_print_stack_trace();

namespace zarn_test {
namespace {

// The address range of a loaded object, to tell who called.
struct LoadedRange {
  uintptr_t begin = 0;
  uintptr_t end = 0;
  ZARN_TEST_UNCHECKED bool Holds(uintptr_t address) const {
    return address >= begin && address < end;
  }
};

// The C library and the sanitizer's runtime: the runtime cannot take a failure of the C
// library's allocations that it makes on its own account (a thread's start reads its stack
// through pthread_getattr_np, for one), so those two callers' calls of the C functions are
// neither counted nor failed; operator new counts every call wherever it comes from.
LoadedRange g_c_library;
LoadedRange g_sanitizer;

// The range of the loaded object that holds `address`.
LoadedRange RangeHolding(const void* address) {
  struct Search {
    uintptr_t address;
    LoadedRange found;
  } search{reinterpret_cast<uintptr_t>(address), {}};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& search = *static_cast<Search*>(data);
        LoadedRange range{UINTPTR_MAX, 0};
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD) continue;
          range.begin = std::min<uintptr_t>(range.begin, info->dlpi_addr + segment.p_vaddr);
          range.end =
              std::max<uintptr_t>(range.end, info->dlpi_addr + segment.p_vaddr + segment.p_memsz);
        }
        if (!range.Holds(search.address)) return 0;
        search.found = range;
        return 1;
      },
      &search);
  return search.found;
}

void FindCallersApart() {
  static const bool found = [] {
    g_c_library = RangeHolding(reinterpret_cast<const void*>(&::pthread_getattr_np));
    g_sanitizer = RangeHolding(reinterpret_cast<const void*>(&::__sanitizer_print_stack_trace));
    return true;
  }();
  static_cast<void>(found);
}

// Whether a call of a C allocation function from `caller` is counted, and fails.
ZARN_TEST_UNCHECKED bool CAllocFails(const void* caller) {
  if (!__atomic_load_n(&g_armed, __ATOMIC_RELAXED)) return false;
  const auto address = reinterpret_cast<uintptr_t>(caller);
  return !g_c_library.Holds(address) && !g_sanitizer.Holds(address) && Fails(SysCall::kAlloc);
}
#else
void FindCallersApart() {}
#endif

// A window's span is 0 in the other modes.
void Start(SysCall kind, unsigned long k, bool persistent, long long window_span,
           unsigned long every = 1) {
  FindCallersApart();
  __atomic_store_n(&g_armed, false, __ATOMIC_SEQ_CST);
  for (auto& count : g_counts) count.store(0);
  g_met.store(false);
  g_kind.store(static_cast<int>(kind));
  g_k.store(k);
  g_persistent.store(persistent);
  g_window_span.store(window_span);
  g_window_every.store(std::max(1UL, every));
  g_window_end.store(std::numeric_limits<long long>::max());
  __atomic_store_n(&g_armed, true, __ATOMIC_SEQ_CST);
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

void SysFault::Arm(SysCall kind, unsigned long k, bool persistent) {
  Start(kind, k, persistent, 0);
}

void SysFault::ArmWindow(SysCall kind, unsigned long k, std::chrono::milliseconds span,
                         unsigned long every) {
  Start(kind, k, false,
        std::max<long long>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(span).count()),
        every);
}

bool SysFault::WindowOpen() {
  return __atomic_load_n(&g_armed, __ATOMIC_SEQ_CST) && g_window_span.load() > 0 && g_met.load() &&
         Now() < g_window_end.load();
}

void SysFault::Disarm() { __atomic_store_n(&g_armed, false, __ATOMIC_SEQ_CST); }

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

#if ZARN_TEST_SANITIZED_ALLOC
using zarn_test::CAllocFails;
#endif
using zarn_test::Fails;
using zarn_test::Next;
using zarn_test::Syncing;
using zarn_test::SysCall;
using zarn_test::TakesLock;
using zarn_test::TakesMode;
using zarn_test::Unlinking;
using zarn_test::Writing;

#if ZARN_TEST_SANITIZED_ALLOC
// protobuf's parsing and setters are not exception-safe: an allocation that fails in them
// leaves what they had made for the message, an element or a string, unowned. Only a program
// that fails allocations meets it; what the library itself loses LeakSanitizer still reports.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
  return "leak:google::protobuf::internal::ArenaStringPtr::Set\n"
         "leak:google::protobuf::internal::RepeatedPtrFieldBase::Add\n";
}
#endif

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

// The C library's allocations and where each goes on: with a sanitizer, its interceptor, which
// each of its names (malloc...) aliases and which the definitions below would hide; without
// one, the C library's own entry, which needs no lookup. What they return goes back through
// free, never replaced, as any other block.
#if ZARN_TEST_SANITIZED_ALLOC
#define ZARN_TEST_NEXT_ALLOC(name) __interceptor_##name
#else
#define ZARN_TEST_NEXT_ALLOC(name) __libc_##name
#endif
extern "C" {
void* ZARN_TEST_NEXT_ALLOC(malloc)(size_t size);
void* ZARN_TEST_NEXT_ALLOC(calloc)(size_t count, size_t size);
void* ZARN_TEST_NEXT_ALLOC(realloc)(void* block, size_t size);
void* ZARN_TEST_NEXT_ALLOC(memalign)(size_t alignment, size_t size);
void* ZARN_TEST_NEXT_ALLOC(valloc)(size_t size);
void* ZARN_TEST_NEXT_ALLOC(pvalloc)(size_t size);
}

namespace {

ZARN_TEST_UNCHECKED bool AllocFails() { return Fails(SysCall::kAlloc); }

// Whether the call of a C allocation function that this stands in is counted, and fails.
#if ZARN_TEST_SANITIZED_ALLOC
#define ZARN_TEST_C_ALLOC_FAILS CAllocFails(__builtin_return_address(0))
#else
#define ZARN_TEST_C_ALLOC_FAILS AllocFails()
#endif

bool PowerOfTwo(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

}  // namespace

extern "C" {

ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* malloc(size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(malloc)(size);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* calloc(size_t count, size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(calloc)(count, size);
}
// A realloc to nothing lets the block go: no allocation, nothing to fail.
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* realloc(void* block, size_t size) {
  if ((block == nullptr || size != 0) && ZARN_TEST_C_ALLOC_FAILS) return nullptr;
  return ZARN_TEST_NEXT_ALLOC(realloc)(block, size);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* reallocarray(void* block,
                                                                              size_t count,
                                                                              size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(block, total);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS int posix_memalign(void** out,
                                                                              size_t alignment,
                                                                              size_t size) {
  if (!PowerOfTwo(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  // posix_memalign reports its failure as its result and leaves errno as it was.
  const int saved = errno;
  void* block = ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(memalign)(alignment, size);
  errno = saved;
  if (block == nullptr) return ENOMEM;
  *out = block;
  return 0;
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* aligned_alloc(size_t alignment,
                                                                               size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(memalign)(alignment, size);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* memalign(size_t alignment,
                                                                          size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(memalign)(alignment, size);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* valloc(size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(valloc)(size);
}
ZARN_TEST_INTERPOSE ZARN_TEST_UNCHECKED ZARN_TEST_FORWARDS void* pvalloc(size_t size) {
  return ZARN_TEST_C_ALLOC_FAILS ? nullptr : ZARN_TEST_NEXT_ALLOC(pvalloc)(size);
}

}  // extern "C"

// Every form of operator new, counted once each (not again in the malloc it would call).
namespace {

void* OrThrow(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

#if ZARN_TEST_SANITIZED_ALLOC

// The sanitizer's own forms, looked up once (the lookup is the test's own): the blocks are its,
// so that its operator delete, which stays, checks them as it checks any other.
using PlainNew = void* (*)(size_t, const std::nothrow_t&) noexcept;
using AlignedNew = void* (*)(size_t, std::align_val_t, const std::nothrow_t&) noexcept;

void* Allocate(size_t size) noexcept {
  static const auto next = Next<PlainNew>("_ZnwmRKSt9nothrow_t");
  return AllocFails() ? nullptr : next(size, std::nothrow);
}
void* AllocateArray(size_t size) noexcept {
  static const auto next = Next<PlainNew>("_ZnamRKSt9nothrow_t");
  return AllocFails() ? nullptr : next(size, std::nothrow);
}
void* AllocateAligned(size_t size, std::align_val_t alignment) noexcept {
  static const auto next = Next<AlignedNew>("_ZnwmSt11align_val_tRKSt9nothrow_t");
  return AllocFails() ? nullptr : next(size, alignment, std::nothrow);
}
void* AllocateAlignedArray(size_t size, std::align_val_t alignment) noexcept {
  static const auto next = Next<AlignedNew>("_ZnamSt11align_val_tRKSt9nothrow_t");
  return AllocFails() ? nullptr : next(size, alignment, std::nothrow);
}

#else

// The blocks are the C library's, so the runtime's operator delete, which frees, lets them go.
void* Allocate(size_t size) noexcept {
  return AllocFails() ? nullptr : __libc_malloc(size != 0 ? size : 1);
}
void* AllocateAligned(size_t size, std::align_val_t alignment) noexcept {
  return AllocFails() ? nullptr
                      : __libc_memalign(static_cast<size_t>(alignment), size != 0 ? size : 1);
}
void* AllocateArray(size_t size) noexcept { return Allocate(size); }
void* AllocateAlignedArray(size_t size, std::align_val_t alignment) noexcept {
  return AllocateAligned(size, alignment);
}

#endif

}  // namespace

ZARN_TEST_INTERPOSE void* operator new(size_t size) { return OrThrow(Allocate(size)); }
ZARN_TEST_INTERPOSE void* operator new[](size_t size) { return OrThrow(AllocateArray(size)); }
ZARN_TEST_INTERPOSE void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return Allocate(size);
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return AllocateArray(size);
}
ZARN_TEST_INTERPOSE void* operator new(size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAligned(size, alignment));
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment) {
  return OrThrow(AllocateAlignedArray(size, alignment));
}
ZARN_TEST_INTERPOSE void* operator new(size_t size, std::align_val_t alignment,
                                       const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
ZARN_TEST_INTERPOSE void* operator new[](size_t size, std::align_val_t alignment,
                                         const std::nothrow_t&) noexcept {
  return AllocateAlignedArray(size, alignment);
}
