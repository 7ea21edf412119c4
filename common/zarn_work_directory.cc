#include "common/zarn_work_directory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorv/file_util.h"
#include "zarndev/qorv/zarn_log.h"

bool ZarnWorkDirectory::IsUsableRoot(const std::string& root) {
  return !root.empty() && root[0] == '/' && root.find('\0') == std::string::npos;
}

bool ZarnWorkDirectory::Make(const std::string& dir) {
  // The library's answer says nothing certain (one may answer false for a directory that is
  // there): the directory itself is asked.
  qorv::createDirectory(dir);
  errno = 0;
  if (IsUsable(dir)) {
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
