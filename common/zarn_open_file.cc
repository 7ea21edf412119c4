#include "common/zarn_open_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"

namespace {

constexpr int kStdDescriptors = 3;

// The hold's count and the descriptors it took.
ZarnMutex g_hold_mutex;
int g_holders ZARN_GUARDED_BY(g_hold_mutex) = 0;
int g_fillers[kStdDescriptors] ZARN_GUARDED_BY(g_hold_mutex) = {};
int g_filler_count ZARN_GUARDED_BY(g_hold_mutex) = 0;

// A descriptor that still came out as 0, 1 or 2 (the host closed one while held, or "/dev/null"
// cannot be opened) is moved above them; errno as the caller left it unless that fails.
int AboveStd(int fd) {
  if (fd < 0 || fd >= kStdDescriptors) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kStdDescriptors);
  const int error = errno;
  ::close(fd);
  errno = error;
  return moved;
}

// Whether `fd` is still the "/dev/null" of the hold: the host may have put a file of its own
// there meanwhile (dup2 replaces what is there and clears close-on-exec), which stays open.
bool StillFiller(int fd) {
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
         st.st_rdev == makedev(1, 3);
}

}  // namespace

ZarnStdDescriptorsHeld::ZarnStdDescriptorsHeld() {
  ZarnLock lock(g_hold_mutex);
  if (g_holders++ > 0) return;
  // Every file open holds: a host that keeps 0-2 open, as most do, costs a look at each, not an
  // open and a close of "/dev/null" to find out.
  for (int std_fd = 0; std_fd < kStdDescriptors; ++std_fd) {
    if (::fcntl(std_fd, F_GETFD) >= 0 || errno != EBADF) continue;
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    if (fd >= kStdDescriptors) {
      ::close(fd);
      break;
    }
    g_fillers[g_filler_count++] = fd;
  }
}

ZarnStdDescriptorsHeld::~ZarnStdDescriptorsHeld() {
  const int error = errno;
  ZarnLock lock(g_hold_mutex);
  if (--g_holders > 0) return;
  for (int i = 0; i < g_filler_count; ++i) {
    if (StillFiller(g_fillers[i])) ::close(g_fillers[i]);
  }
  g_filler_count = 0;
  errno = error;
}

int ZarnOpenFile(const std::string& path, int flags, mode_t mode) {
  const ZarnStdDescriptorsHeld held;
  return AboveStd(::open(path.c_str(), flags | O_CLOEXEC, mode));
}

int ZarnMakeTempFile(std::string* path_template) {
  const ZarnStdDescriptorsHeld held;
  const int fd = ::mkostemp(path_template->data(), O_CLOEXEC);
  const int moved = AboveStd(fd);
  if (fd >= 0 && moved < 0) {
    const int error = errno;
    ::unlink(path_template->c_str());
    errno = error;
  }
  return moved;
}
