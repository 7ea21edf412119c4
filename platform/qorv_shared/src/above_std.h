#ifndef PLATFORM_QORV_SHARED_SRC_ABOVE_STD_H_
#define PLATFORM_QORV_SHARED_SRC_ABOVE_STD_H_

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qorv {

// `fd` moved above 0, 1 and 2 (close-on-exec) when it came out as one of them: a write to the
// host's closed stdout or stderr must not land in a file of ours. -1 with errno when that fails.
inline int above_std(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

}  // namespace qorv

#endif  // PLATFORM_QORV_SHARED_SRC_ABOVE_STD_H_
