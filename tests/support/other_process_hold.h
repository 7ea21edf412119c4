/*
 * Lets a test see a work directory's lock held by another process: a forked child opens the lock
 * file and takes a write lock on it. The constructor reads the child's one-byte result from one
 * pipe and expects '1'. The child then waits on a second pipe, which the destructor closes so the
 * child exits, and the destructor then reaps it with waitpid.
 */
#ifndef TESTS_SUPPORT_OTHER_PROCESS_HOLD_H_
#define TESTS_SUPPORT_OTHER_PROCESS_HOLD_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "common/zarn_work_lock.h"

namespace zarn_test {

// Another process holding the lock of a work directory, which must exist, until the object
// ends: a child of fork() that makes only system calls.
class OtherProcessHold {
 public:
  explicit OtherProcessHold(const std::string& dir) {
    const std::string path = dir + "/" + ZarnWorkLock::kFileName;
    int taken[2];
    int release[2];
    EXPECT_EQ(::pipe(taken), 0);
    EXPECT_EQ(::pipe(release), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      // Zeroed, l_start and l_len are 0, which covers the whole file however far it grows.
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      const char ok = fd >= 0 && ::fcntl(fd, F_SETLK, &whole) == 0 ? '1' : '0';
      if (::write(taken[1], &ok, 1) != 1) ::_exit(1);
      char end;
      // read returns 0 only once every write end is closed; the child closed its own copy first,
      // so the parent's end, closed in the destructor, keeps it here.
      while (::read(release[0], &end, 1) > 0) {
      }
      ::_exit(0);
    }
    ::close(taken[1]);
    ::close(release[0]);
    release_ = release[1];
    char ok = '0';
    EXPECT_EQ(::read(taken[0], &ok, 1), 1);
    EXPECT_EQ(ok, '1');
    ::close(taken[0]);
  }
  ~OtherProcessHold() {
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  OtherProcessHold(const OtherProcessHold&) = delete;
  OtherProcessHold& operator=(const OtherProcessHold&) = delete;

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_OTHER_PROCESS_HOLD_H_
