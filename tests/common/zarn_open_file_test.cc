#include "common/zarn_open_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

// Whether `fd` is open.
bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) >= 0; }

bool CloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Runs `check` in a child of fork() whose descriptors 0, 1 and 2 are closed, so that the test's
// process keeps its own; the child's exit code is the number of the first check that failed.
template <typename Check>
int InHostWithoutStandardDescriptors(Check check) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (int fd = 0; fd <= 2; ++fd) ::close(fd);
    ::_exit(check());
  }
  int status = -1;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ZarnOpenFileTest, FilesComeAboveTheFreeStandardDescriptorsWhichStayFree) {
  const zarn_test::TempDir dir;
  const std::string path = dir.file("file");
  const std::string pattern = dir.file("temp.XXXXXX");
  const int failed = InHostWithoutStandardDescriptors([&] {
    const int fd = ZarnOpenFile(path, O_RDWR | O_CREAT, 0600);
    if (fd <= 2 || !CloseOnExec(fd)) return 1;
    if (IsOpen(0) || IsOpen(1) || IsOpen(2)) return 2;
    std::string temp = pattern;
    const int temp_fd = ZarnMakeTempFile(&temp);
    if (temp_fd <= 2 || !CloseOnExec(temp_fd) || temp == pattern) return 3;
    if (IsOpen(0) || IsOpen(1) || IsOpen(2)) return 4;
    // Holds nest: the descriptors stay held until the last hold ends.
    {
      const ZarnStdDescriptorsHeld outer;
      { const ZarnStdDescriptorsHeld inner; }
      if (!IsOpen(0) || !IsOpen(1) || !IsOpen(2) || ::write(2, "x", 1) != -1) return 5;
    }
    if (IsOpen(0) || IsOpen(1) || IsOpen(2)) return 6;
    return 0;
  });
  EXPECT_EQ(failed, 0);
}

TEST(ZarnOpenFileTest, AHoldLeavesAFileTheHostPutOnAStandardDescriptor) {
  const zarn_test::TempDir dir;
  const std::string path = dir.file("host-stderr");
  const int failed = InHostWithoutStandardDescriptors([&] {
    struct stat own {};
    {
      const ZarnStdDescriptorsHeld held;
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
      if (fd < 0 || ::fstat(fd, &own) != 0 || ::dup2(fd, 2) != 2) return 1;
      ::close(fd);
    }
    struct stat st {};
    if (::fstat(2, &st) != 0 || st.st_ino != own.st_ino) return 2;
    return IsOpen(0) || IsOpen(1) ? 3 : 0;
  });
  EXPECT_EQ(failed, 0);
}

}  // namespace
