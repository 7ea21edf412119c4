#ifndef TESTS_SUPPORT_THREAD_SLEEP_H_
#define TESTS_SUPPORT_THREAD_SLEEP_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/wait_ceiling.h"

namespace zarn_test {

// The kernel's id of the calling thread, as `WaitUntilAsleep` takes it.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// The sleep a test waits for: a futex wait, as a mutex's lock (`kLock`) or a condition
// variable's wait (`kCondition`) makes it, on a word inside `[begin, begin + size)`, or on any
// word when `begin` is null (for a lock or condition the test cannot reach).
struct FutexSleep {
  enum Kind { kLock, kCondition };
  Kind kind;
  const void* begin = nullptr;
  std::size_t size = 0;
};

// Sleeps in the lock of a mutex, or in a wait on a condition variable, that `object` holds.
template <typename T>
FutexSleep LockIn(const T& object) {
  return {FutexSleep::kLock, &object, sizeof(T)};
}
template <typename T>
FutexSleep ConditionIn(const T& object) {
  return {FutexSleep::kCondition, &object, sizeof(T)};
}
inline constexpr FutexSleep kAnyLock{FutexSleep::kLock};
inline constexpr FutexSleep kAnyCondition{FutexSleep::kCondition};

// Whether the thread `tid` of this process sleeps as `sleep` says, by its system call in /proc:
// the futex call, its word, and its operation (glibc locks a mutex with FUTEX_WAIT and waits
// on a condition variable with FUTEX_WAIT_BITSET).
inline bool SleepsIn(pid_t tid, const FutexSleep& sleep, bool* gone) {
  constexpr long kFutex = SYS_futex;
  constexpr unsigned long kOpMask = 0x7f;  // without FUTEX_PRIVATE_FLAG and the clock flag
  constexpr unsigned long kFutexWait = 0;
  constexpr unsigned long kFutexWaitBitset = 9;
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string line;
  *gone = !std::getline(file, line);
  std::istringstream fields(line);
  long number = -1;
  std::string word_text;
  std::string op_text;
  if (!(fields >> number >> word_text >> op_text) || number != kFutex) return false;
  const std::uintptr_t word = std::strtoull(word_text.c_str(), nullptr, 16);
  const unsigned long op = std::strtoul(op_text.c_str(), nullptr, 16) & kOpMask;
  if (op != (sleep.kind == FutexSleep::kLock ? kFutexWait : kFutexWaitBitset)) return false;
  if (sleep.begin == nullptr) return true;
  const auto begin = reinterpret_cast<std::uintptr_t>(sleep.begin);
  return word >= begin && word < begin + sleep.size;
}

// Waits until the thread `tid` of this process sleeps as `sleep` says; false when it did not
// within the wait ceiling, or ended. For tests that need another thread to be inside a wait before
// they go on: a count of yields instead would take a scheduler slice per yield on a busy
// machine, and a thread's sleeping state alone would also take a sleep of another cause (a
// lock of the logger, the allocator's, a wait of another object).
inline bool WaitUntilAsleep(pid_t tid, const FutexSleep& sleep) {
  const auto deadline = std::chrono::steady_clock::now() + kWaitCeiling;
  while (std::chrono::steady_clock::now() < deadline) {
    bool gone = false;
    if (SleepsIn(tid, sleep, &gone)) return true;
    if (gone) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_THREAD_SLEEP_H_
