#include "common/zarn_work_lock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <new>
#include <vector>

#include "common/zarn_keep_aside.h"
#include "common/zarn_open_file.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

namespace {

// The locks this process holds, by lock file. Its descriptors stay open while a hold lasts:
// closing one would drop the process's lock.
struct Held {
  std::vector<int> fds;
  int holds = 0;
  bool alone = false;
};

ZarnMutex g_held_mutex;

std::map<std::pair<dev_t, ino_t>, Held>& Registry() ZARN_REQUIRES(g_held_mutex) {
  // Never destroyed: a hold may be released from a thread that runs on at exit.
  static auto* held = new std::map<std::pair<dev_t, ino_t>, Held>;
  return *held;
}

void CloseAll(const std::vector<int>& fds) {
  for (int fd : fds) ::close(fd);
}

}  // namespace

int ZarnWorkLock::Take(const std::string& dir) {
  if (held()) return 0;
  const std::string path = dir + "/" + kFileName;
  ZarnLock lock(g_held_mutex);
  std::map<Key, Held>& registry = Registry();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    const auto it = registry.find(Key(st.st_dev, st.st_ino));
    if (S_ISREG(st.st_mode) && it != registry.end()) {
      if (it->second.alone || sharing_ == kAlone) return EBUSY;
      ++it->second.holds;
      key_ = it->first;
      return 0;
    }
    // Nobody can hold a lock on a link or a special file; one in its place must not be
    // followed or blocked on.
    if (!S_ISREG(st.st_mode) && !ZarnKeepAside(path, "not a regular file")) return errno;
  }
  const int fd = ZarnOpenFile(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR);
  if (fd < 0) return errno;
  const int stat_result = ::fstat(fd, &st);
  if (stat_result != 0 || !S_ISREG(st.st_mode)) {
    const int error = stat_result != 0 ? errno : EINVAL;
    ::close(fd);
    return error;
  }
  const Key key(st.st_dev, st.st_ino);
  // The hold is listed, with room for its descriptor, before the lock is taken: a hold that
  // cannot be listed for lack of memory leaves neither the descriptor nor the lock behind.
  Held* listed = nullptr;
  try {
    listed = &registry[key];
    listed->fds.reserve(listed->fds.size() + 1);
  } catch (const std::bad_alloc&) {
    // A descriptor of a file this process holds already stays: closing it would drop the lock.
    if (listed == nullptr || listed->holds == 0) {
      ::close(fd);
      if (listed != nullptr) registry.erase(key);
    }
    throw;
  }
  Held& entry = *listed;
  if (entry.holds > 0 && (entry.alone || sharing_ == kAlone)) {
    // Its descriptor is one of the process's lock file: closing it would drop the lock. It is
    // kept with the others until the last hold lets them go.
    entry.fds.push_back(fd);
    return EBUSY;
  }
  if (entry.holds == 0) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &whole) != 0) {
      const int error = errno == EACCES || errno == EAGAIN ? EWOULDBLOCK : errno;
      ::close(fd);
      registry.erase(key);
      return error;
    }
  }
  // A file this process holds already, that came under this name after the look above: its
  // descriptor stays with the others, since closing it would drop the lock.
  entry.fds.push_back(fd);
  ++entry.holds;
  entry.alone = sharing_ == kAlone;
  key_ = key;
  return 0;
}

void ZarnWorkLock::Release() {
  if (!held()) return;
  ZarnLock lock(g_held_mutex);
  std::map<Key, Held>& registry = Registry();
  const auto it = registry.find(*key_);
  key_.reset();
  if (it == registry.end() || --it->second.holds > 0) return;
  CloseAll(it->second.fds);
  registry.erase(it);
}
