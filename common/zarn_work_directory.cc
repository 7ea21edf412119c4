#include "common/zarn_work_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/zarn_open_file.h"
#include "qorv/file_util.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

std::string ParentOf(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// `dir` and its parents up to the first that exists, deepest first.
std::vector<std::string> Missing(const std::string& dir) {
  std::vector<std::string> missing;
  struct stat st {};
  for (std::string path = dir; path != "/" && ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
       path = ParentOf(path)) {
    missing.push_back(path);
  }
  return missing;
}

// Until its entry is synced, a power loss may take the folder `made` away with everything written
// inside it, synced or not.
void SyncEntryOf(const std::string& made) {
  const int error = ZarnWorkDirectory::SyncEntry(made);
  if (error == 0) return;
  VEXO_LOG(4, "%@(), the new folder %_ may not outlive a power loss: syncing %_ failed: %_", made,
           ParentOf(made), std::strerror(error));
}

}  // namespace

int ZarnWorkDirectory::SyncEntry(const std::string& path) {
  const std::string folder = ParentOf(path);
  const int fd = ZarnOpenFile(folder, O_RDONLY | O_DIRECTORY);
  if (fd < 0) return Unsyncable(folder, errno, /*opening=*/true) ? 0 : errno;
  const int error = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return error != 0 && Unsyncable(folder, error, /*opening=*/false) ? 0 : error;
}

bool ZarnWorkDirectory::Unsyncable(const std::string& folder, int error, bool opening) {
  // Said once per process: every save would say it again.
  static std::atomic<bool> said{false};
  const bool unsyncable = opening ? error == EACCES : error == EINVAL || error == EBADF;
  if (unsyncable && !said.exchange(true)) {
    VEXO_LOG(4,
             "%@(), the folder %_ cannot be synced on its file system (%_), saves go on without "
             "folder syncs",
             folder, std::strerror(error));
  }
  return unsyncable;
}

bool ZarnWorkDirectory::IsUsableRoot(const std::string& root) {
  return !root.empty() && root[0] == '/' && root.find('\0') == std::string::npos;
}

bool ZarnWorkDirectory::Make(const std::string& dir) {
  const std::vector<std::string> missing = Missing(dir);
  // The library's answer says nothing certain (one may answer false for a directory that is
  // there): the directory itself is asked.
  qorv::createDirectory(dir);
  errno = 0;
  if (IsUsable(dir)) {
    for (auto made = missing.rbegin(); made != missing.rend(); ++made) SyncEntryOf(*made);
    // It holds credentials, and one that was there already may have been made open to others.
    // A link to a directory is followed, as everywhere the directory is used.
    ::chmod(dir.c_str(), S_IRWXU);
    return true;
  }
  const int error = errno;
  VEXO_LOG(4, "%@(), the work directory %_ cannot be used: %_", dir,
           error != 0 ? std::strerror(error) : "not a directory");
  return false;
}

bool ZarnWorkDirectory::IsUsable(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         ::access(dir.c_str(), W_OK | X_OK) == 0;
}
