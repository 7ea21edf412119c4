#include "common/zarn_account_store.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "common/zarn_keep_aside.h"
#include "qorv/zarn_log.h"

namespace {

std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : std::string("unknown reason");
}

}  // namespace

ZarnAccountStore::Commiter::Commiter(ZarnAccountStore* account, const char* tag, const char* file,
                                     int line)
    : account_(account), tag_(tag), file_(file), line_(line) {
  VEXO_SCOPED_LOG_TAGGED_AT(0, tag_, file_, line_, "");
}

ZarnAccountStore::Commiter::~Commiter() {
  VEXO_SCOPED_LOG_TAGGED_AT(0, tag_, file_, line_, "account_ = %_",
                            static_cast<const void*>(account_));
  if (account_ != nullptr) account_->Commit();
}

ZarnAccountStore::ZarnAccountStore(const std::string& path, KeyPredicate is_memory_key)
    : path_(path), is_memory_key_(is_memory_key) {
  // Checked without following a link: the account file must never be a FIFO to block on, nor
  // lead somewhere else.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    ZarnKeepAside(path, "not a regular file");
  }
  if (!file_.open(path)) {
    ZarnKeepAside(path, "unreadable");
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
