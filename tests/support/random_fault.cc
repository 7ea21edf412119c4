#include "tests/support/random_fault.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>

namespace {

std::atomic<bool> g_fail_random{false};

}  // namespace

// Takes the place of the C library's getrandom in the executable that links this file.
extern "C" ssize_t getrandom(void* buffer, std::size_t length, unsigned int flags) {
  if (g_fail_random.load()) {
    errno = EIO;
    return -1;
  }
  return syscall(SYS_getrandom, buffer, length, flags);
}

namespace zarn_test {

ScopedRandomFailure::ScopedRandomFailure() { g_fail_random.store(true); }

ScopedRandomFailure::~ScopedRandomFailure() { g_fail_random.store(false); }

}  // namespace zarn_test
