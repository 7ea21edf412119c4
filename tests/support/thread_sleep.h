#ifndef TESTS_SUPPORT_THREAD_SLEEP_H_
#define TESTS_SUPPORT_THREAD_SLEEP_H_

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace zarn_test {

// The kernel's id of the calling thread, as `WaitUntilAsleep` takes it.
inline pid_t CurrentThreadId() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Waits, for a thousand polls at most (a second on an idle machine), until the thread `tid` of
// this process sleeps (blocked in a wait, a lock's included), as /proc tells; false when it never
// did. For tests that need another thread to be inside a wait before they go on: a count of
// yields instead would take a scheduler slice per yield on a busy machine.
inline bool WaitUntilAsleep(pid_t tid) {
  const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat(path);
    std::string line;
    std::getline(stat, line);
    const std::size_t end = line.rfind(')');
    if (end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_THREAD_SLEEP_H_
