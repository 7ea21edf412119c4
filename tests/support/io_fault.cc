#include "tests/support/io_fault.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kNoStep = -1;
std::atomic<int> g_step{kNoStep};
std::atomic<int> g_error{0};
// The end of the paths whose opening or fsync fails, and how many more fail (negative: all). Set
// before the step, while none fails.
char g_name[256] = {};
std::atomic<int> g_times{-1};

bool Fails(zarn_test::IoStep step) {
  if (g_step.load() != static_cast<int>(step)) return false;
  errno = g_error.load();
  return true;
}

// Whether `step` fails for the file at `path`.
bool FailsAt(zarn_test::IoStep step, const char* path) {
  if (g_step.load() != static_cast<int>(step)) return false;
  const std::size_t length = std::strlen(path);
  const std::size_t name = std::strlen(g_name);
  if (length < name || std::strcmp(path + length - name, g_name) != 0) return false;
  for (int times = g_times.load(); times >= 0;) {
    if (times == 0) return false;
    if (g_times.compare_exchange_weak(times, times - 1)) break;
  }
  errno = g_error.load();
  return true;
}

// Whether an fsync of `fd` fails: the path it is open on is read from /proc, without
// allocating.
bool FsyncFails(int fd) {
  if (g_step.load() != static_cast<int>(zarn_test::IoStep::kFsync)) return false;
  if (g_name[0] == '\0') return Fails(zarn_test::IoStep::kFsync);
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char path[PATH_MAX];
  const int saved = errno;
  const ssize_t length = ::readlink(link, path, sizeof path - 1);
  errno = saved;
  if (length < 0) return false;
  path[length] = '\0';
  return FailsAt(zarn_test::IoStep::kFsync, path);
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);

// The open that `next` makes, with the mode argument of one that creates, unless it fails.
int OpenUnlessFailing(OpenFn next, const char* path, int flags, va_list args) {
  const mode_t mode =
      (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  return FailsAt(zarn_test::IoStep::kOpen, path) ? -1 : next(path, flags, mode);
}

}  // namespace

// These take the place of the C library's functions in the executable that links this file;
// exported, so that the shared libraries' calls reach them too.
#define ZARN_TEST_INTERPOSE __attribute__((visibility("default")))

extern "C" {

ZARN_TEST_INTERPOSE int mkstemp(char* name) {
  static const auto next = Next<int (*)(char*)>("mkstemp");
  return Fails(zarn_test::IoStep::kMkstemp) ? -1 : next(name);
}

ZARN_TEST_INTERPOSE int mkostemp(char* name, int flags) {
  static const auto next = Next<int (*)(char*, int)>("mkostemp");
  return Fails(zarn_test::IoStep::kMkstemp) ? -1 : next(name, flags);
}

ZARN_TEST_INTERPOSE ssize_t write(int fd, const void* data, std::size_t length) {
  static const auto next = Next<ssize_t (*)(int, const void*, std::size_t)>("write");
  return fd > 2 && Fails(zarn_test::IoStep::kWrite) ? -1 : next(fd, data, length);
}

ZARN_TEST_INTERPOSE int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  return FsyncFails(fd) ? -1 : next(fd);
}

ZARN_TEST_INTERPOSE int open(const char* path, int flags, ...) {
  static const auto next = Next<OpenFn>("open");
  va_list args;
  va_start(args, flags);
  const int fd = OpenUnlessFailing(next, path, flags, args);
  va_end(args);
  return fd;
}

ZARN_TEST_INTERPOSE int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return Fails(zarn_test::IoStep::kRename) ? -1 : next(from, to);
}

ZARN_TEST_INTERPOSE int mkdir(const char* path, mode_t mode) {
  static const auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  return Fails(zarn_test::IoStep::kMkdir) ? -1 : next(path, mode);
}

}  // extern "C"

namespace zarn_test {

ScopedIoFailure::ScopedIoFailure(IoStep step, int error, std::string name, int times) {
  name.copy(g_name, sizeof g_name - 1);
  g_name[std::min(name.size(), sizeof g_name - 1)] = '\0';
  g_times.store(times);
  g_error.store(error);
  g_step.store(static_cast<int>(step));
}

ScopedIoFailure::~ScopedIoFailure() { g_step.store(kNoStep); }

}  // namespace zarn_test
