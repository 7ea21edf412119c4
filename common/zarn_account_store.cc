#include "common/zarn_account_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/zarn_log.h"

namespace {

std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : std::string("unknown reason");
}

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
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) == 0) ::fchmod(fd, S_ISDIR(st.st_mode) ? S_IRWXU : S_IRUSR | S_IWUSR);
  ::close(fd);
}

// Moves what is at `path` aside, so that the next commit does not overwrite it.
void KeepAside(const std::string& path, const char* why) {
  const std::string aside = AsideName(path);
  if (::rename(path.c_str(), aside.c_str()) != 0) {
    const int error = errno;
    VEXO_LOG(4, "%@(), %_ is %_ and could not be kept aside: %_", path, why, ErrorText(error));
    return;
  }
  MakeOwnerOnly(aside);
  VEXO_LOG(4, "%@(), %_ is %_: kept as %_, starting afresh", path, why, aside);
}

}  // namespace

ZarnAccountStore::Commiter::Commiter(ZarnAccountStore* account, const char* tag, const char* file,
                                     int line)
    : account_(account), tag_(tag), file_(file), line_(line) {
  vexo::ScopedLog trace(0, tag_, "Commiter", file_, line_, "Commiter", std::string());
}

ZarnAccountStore::Commiter::~Commiter() {
  vexo::ScopedLog trace(
      0, tag_, "~Commiter", file_, line_, "~Commiter",
      vexo::Logger::instance(0)
          ? vexo::typesafeFormatString("account_ = %_", static_cast<const void*>(account_))
          : std::string());
  if (account_ != nullptr) account_->Commit();
}

ZarnAccountStore::ZarnAccountStore(const std::string& path, KeyPredicate is_memory_key)
    : path_(path), is_memory_key_(is_memory_key) {
  // Checked without following a link: the account file must never be a FIFO to block on, nor
  // lead somewhere else.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    KeepAside(path, "not a regular file");
  }
  if (!file_.open(path)) {
    KeepAside(path, "unreadable");
    file_.open(path);
  }
}

ZarnAccountStore::~ZarnAccountStore() { file_.close(); }

bool ZarnAccountStore::Commit() {
  errno = 0;
  if (file_.commit()) return true;
  const int error = errno;
  VEXO_LOG(4, "%@(), saving %_ failed: %_", path_, ErrorText(error));
  return false;
}

std::string ZarnAccountStore::Get(const std::string& key) const {
  return (is_memory_key_(key) ? memory_ : file_).get(key, "");
}

void ZarnAccountStore::Set(const std::string& key, const std::string& value) {
  (is_memory_key_(key) ? memory_ : file_).set(key, value);
}
