#include "tests/support/io_fault.h"

#include <dlfcn.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

constexpr int kNoStep = -1;
std::atomic<int> g_step{kNoStep};
std::atomic<int> g_error{0};

bool Fails(zarn_test::IoStep step) {
  if (g_step.load() != static_cast<int>(step)) return false;
  errno = g_error.load();
  return true;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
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

ZARN_TEST_INTERPOSE ssize_t write(int fd, const void* data, std::size_t length) {
  static const auto next = Next<ssize_t (*)(int, const void*, std::size_t)>("write");
  return fd > 2 && Fails(zarn_test::IoStep::kWrite) ? -1 : next(fd, data, length);
}

ZARN_TEST_INTERPOSE int fsync(int fd) {
  static const auto next = Next<int (*)(int)>("fsync");
  return Fails(zarn_test::IoStep::kFsync) ? -1 : next(fd);
}

ZARN_TEST_INTERPOSE int rename(const char* from, const char* to) {
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return Fails(zarn_test::IoStep::kRename) ? -1 : next(from, to);
}

}  // extern "C"

namespace zarn_test {

ScopedIoFailure::ScopedIoFailure(IoStep step, int error) {
  g_error.store(error);
  g_step.store(static_cast<int>(step));
}

ScopedIoFailure::~ScopedIoFailure() { g_step.store(kNoStep); }

}  // namespace zarn_test
