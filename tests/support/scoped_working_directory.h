#ifndef TESTS_SUPPORT_SCOPED_WORKING_DIRECTORY_H_
#define TESTS_SUPPORT_SCOPED_WORKING_DIRECTORY_H_

#include <filesystem>
#include <string>

namespace zarn_test {

// Makes `dir` the process's current directory for the object's lifetime, so that what a relative
// path would reach can be looked at. Process-wide: one thread, one object at a time.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& dir)
      : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(before_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  const std::filesystem::path before_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SCOPED_WORKING_DIRECTORY_H_
