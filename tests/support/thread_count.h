#ifndef TESTS_SUPPORT_THREAD_COUNT_H_
#define TESTS_SUPPORT_THREAD_COUNT_H_

#include <cstddef>
#include <filesystem>

namespace zarn_test {

// The threads of this process, one entry each under /proc/self/task.
inline std::size_t ThreadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_THREAD_COUNT_H_
