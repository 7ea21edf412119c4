#include "common/zarn_work_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/other_process_hold.h"
#include "tests/support/temp_dir.h"

namespace {

// The lock as another process sees it: a child of fork() asks the kernel (F_GETLK answers for
// the locks of other processes only). The child makes only system calls.
bool LockedForOthers(const std::string& dir) {
  const std::string path = dir + "/" + ZarnWorkLock::kFileName;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct flock probe {};
    probe.l_type = F_RDLCK;
    probe.l_whence = SEEK_SET;
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) ::_exit(2);
    ::_exit(probe.l_type == F_UNLCK ? 0 : 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

TEST(ZarnWorkLockTest, TheHoldsOfOneProcessShareTheLockAndTheLastLetsItGo) {
  zarn_test::TempDir dir;
  ZarnWorkLock first;
  ZarnWorkLock second;
  ASSERT_EQ(first.Take(dir.path()), 0);
  EXPECT_TRUE(first.held());
  EXPECT_EQ(zarn_test::FileMode(dir.file(ZarnWorkLock::kFileName)), 0600);
  EXPECT_TRUE(LockedForOthers(dir.path()));
  // Another spelling of the same directory is the same lock.
  ASSERT_EQ(second.Take(dir.path() + "/."), 0);
  first.Release();
  EXPECT_FALSE(first.held());
  EXPECT_TRUE(LockedForOthers(dir.path()));
  second.Release();
  EXPECT_FALSE(LockedForOthers(dir.path()));
  // Taken again after all were let go.
  EXPECT_EQ(first.Take(dir.path()), 0);
  EXPECT_TRUE(LockedForOthers(dir.path()));
}

// A lone hold shares the process's lock with no other hold, under whatever spelling of the
// directory, and the refused one leaves the lock as it was.
TEST(ZarnWorkLockTest, ALoneHoldIsTheOnlyOneOfTheProcess) {
  struct Case {
    const char* name;
    ZarnWorkLock::Sharing first;
    ZarnWorkLock::Sharing second;
    const char* second_spelling;  // appended to the directory
  };
  const Case kCases[] = {
      {"lone, then shared", ZarnWorkLock::kAlone, ZarnWorkLock::kShared, ""},
      {"shared, then lone", ZarnWorkLock::kShared, ZarnWorkLock::kAlone, "/"},
      {"lone, then lone", ZarnWorkLock::kAlone, ZarnWorkLock::kAlone, "/."},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zarn_test::TempDir dir;
    ZarnWorkLock first(c.first);
    ZarnWorkLock second(c.second);
    ASSERT_EQ(first.Take(dir.path()), 0);
    EXPECT_EQ(second.Take(dir.path() + c.second_spelling), EBUSY);
    EXPECT_FALSE(second.held());
    EXPECT_TRUE(LockedForOthers(dir.path()));
    first.Release();
    EXPECT_FALSE(LockedForOthers(dir.path()));
    // Once the first let go, the second takes it.
    EXPECT_EQ(second.Take(dir.path()), 0);
    EXPECT_TRUE(LockedForOthers(dir.path()));
  }
}

TEST(ZarnWorkLockTest, ADirectoryAnotherProcessHoldsIsRefusedAtOnce) {
  zarn_test::TempDir dir;
  ZarnWorkLock lock;
  {
    zarn_test::OtherProcessHold other(dir.path());
    EXPECT_EQ(lock.Take(dir.path()), EWOULDBLOCK);
    EXPECT_FALSE(lock.held());
  }
  EXPECT_EQ(lock.Take(dir.path()), 0);
}

TEST(ZarnWorkLockTest, WhatCannotHoldALockSaysWhyOrIsKeptAside) {
  zarn_test::TempDir dir;
  ZarnWorkLock lock;
  EXPECT_EQ(lock.Take(dir.file("missing")), ENOENT);
  EXPECT_FALSE(lock.held());

  // A link in the lock file's place is neither followed nor locked.
  const std::string target = dir.file("elsewhere");
  std::ofstream(target) << "someone else's";
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  std::filesystem::create_symlink(target, work + "/" + ZarnWorkLock::kFileName);
  ASSERT_EQ(lock.Take(work), 0);
  EXPECT_TRUE(std::filesystem::is_regular_file(
      std::filesystem::symlink_status(work + "/" + ZarnWorkLock::kFileName)));
  EXPECT_EQ(zarn_test::ReadFile(target), "someone else's");
  EXPECT_TRUE(LockedForOthers(work));
}

}  // namespace
