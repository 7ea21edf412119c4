#include "common/zarn_keep_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/zarn_open_file.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// A name beside `path` that nothing uses yet: "<path>.unreadable-<UTC time>[-<n>]".
std::string AsideName(const std::string& path) {
  char stamp[32] = {};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path + ".unreadable-" + stamp;
  std::string name = base;
  struct stat st {};
  for (int n = 2; ::lstat(name.c_str(), &st) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Restricts what was moved aside to its owner. Opened without following a link or blocking
// on a special file; a link keeps its mode.
void MakeOwnerOnly(const std::string& path) {
  const int fd = ZarnOpenFile(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) ::fchmod(fd, S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR);
  ::close(fd);
}

}  // namespace

std::optional<std::string> ZarnKeepAside(const std::string& path, const std::string& why) {
  const std::string aside = AsideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    VEXO_LOG(4, "%@(), %_ is %_ and could not be kept aside: %_", path, why,
             error != 0 ? std::strerror(error) : "unknown reason");
    errno = error;
    return std::nullopt;
  }
  MakeOwnerOnly(aside);
  VEXO_LOG(4, "%@(), %_ is %_: kept as %_, starting afresh", path, why, aside);
  return aside;
}
