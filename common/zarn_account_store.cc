#include "common/zarn_account_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "common/util.h"
#include "common/zarn_export.h"
#include "common/zarn_keep_aside.h"
#include "common/zarn_open_file.h"
#include "common/zarn_work_directory.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

std::string ErrorText(int error) {
  return error != 0 ? std::strerror(error) : std::string("unknown reason");
}

// The reason with its number, for a line that must name the errno.
std::string ErrnoText(int error) {
  return ErrorText(error) + " (errno " + std::to_string(error) + ")";
}

}  // namespace

ZarnAccountStore::Commiter::Commiter(ZarnAccountStore* account, const char* tag, const char* file,
                                     int line)
    : account_(account), tag_(tag), file_(file), line_(line) {
  VEXO_SCOPED_LOG_TAGGED_AT(0, tag_, file_, line_, "");
}

// A destructor lets nothing out: a save that cannot even be tried for lack of memory is one that
// failed, and the file keeps what it had.
ZarnAccountStore::Commiter::~Commiter() {
  VEXO_SCOPED_LOG_TAGGED_AT(0, tag_, file_, line_, "account_ = %_",
                            static_cast<const void*>(account_));
  // A destructor that throws would end the process: a commit that runs out of memory fails as
  // one that cannot write, with a level-4 line, and the file keeps what it had.
  if (account_ != nullptr) zarn_export(tag_, "Commit", [this] { account_->Commit(); });
}

ZarnAccountStore::ZarnAccountStore(const std::string& path, KeyPredicate is_memory_key)
    : path_(path), is_memory_key_(is_memory_key) {
  open_error_ = Open();
  if (open_error_ != 0) {
    VEXO_LOG(4, "%@(), %_ cannot be opened or read now: %_; it is left as it is", path_,
             ErrnoText(open_error_));
  }
}

int ZarnAccountStore::Open() {
  // The support library opens the file.
  const ZarnStdDescriptorsHeld held;
  // Checked without following a link: the account file must never be a FIFO to block on, nor
  // lead somewhere else.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !ZarnKeepAside(path_, "not a regular file")) {
    return errno;
  }
  // The support library says only that it could not load the file, not why: the file is read
  // here too. When that fails, the file is there and cannot be read now; when it succeeds, what
  // failed may have passed meanwhile, so the library is asked once more. Only a file that reads
  // through here and still does not load is damaged.
  for (int tries = 0; tries < 2; ++tries) {
    if (file_.open(path_)) return 0;
    const int error = ReadThrough(path_);
    // Nothing there, not even the directory, or a name no file can have: the account starts
    // empty.
    if (error == ENOENT || error == ENOTDIR || error == ENAMETOOLONG) return 0;
    if (error != 0) return error;
  }
  if (!ZarnKeepAside(path_, "damaged")) return errno;
  file_.open(path_);
  return 0;
}

bool ZarnAccountStore::LockForStart(const std::string& dir, ZarnWorkLock* lock,
                                    const StartCodes& codes, ZarnParkedLine& failures) {
  // Nobody keeps files in a directory that cannot be used: there is nothing to share.
  if (!ZarnWorkDirectory::IsUsable(dir)) return true;
  const int error = lock->Take(dir);
  if (error == 0) return true;
  if (error == EWOULDBLOCK) {
    failures.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                   "%@(), the work directory %_ is another process's: Init fails with %_, "
                   "nothing changed",
                   dir, codes.busy);
  } else if (error == EBUSY) {
    failures.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                   "%@(), the work directory %_ is another started object's of this process: "
                   "Init fails with %_, nothing changed",
                   dir, codes.busy);
  } else {
    LogUnavailable(dir, "/", ZarnWorkLock::kFileName, error, codes.unavailable, failures);
  }
  return false;
}

// Made of its pieces, not of a path and a reason put together first: a line that waits for memory
// keeps copies of its texts in room of its own.
void ZarnAccountStore::LogUnavailable(const std::string& dir, const char* separator,
                                      const char* name, int error, int code,
                                      ZarnParkedLine& failures) {
  failures.Write(VEXO_TAG, __func__, VEXO_SOURCE, __LINE__,
                 "%@(), %_%_%_ cannot be opened or read now: %_ (errno %_); Init fails with %_, "
                 "nothing changed",
                 dir, separator, name, error != 0 ? std::strerror(error) : "unknown reason", error,
                 code);
}

ZarnAccountStore::~ZarnAccountStore() { file_.close(); }

bool ZarnAccountStore::Commit() {
  // What could not be read must not be saved over.
  if (open_error_ != 0) {
    VEXO_LOG(4, "%@(), %_ was not opened: nothing saved", path_);
    return false;
  }
  // Under the lock from the comparison to the save, so that a key written meanwhile is either in
  // this save or counted for the next.
  ZarnLock lock(save_mutex_);
  try {
    const bool changed =
        unsure_ || std::any_of(saved_.begin(), saved_.end(), [this](const auto& saved) {
          save_mutex_.AssertHeld();
          return FileValue(saved.first) != saved.second;
        });
    if (!changed) {
      saved_.clear();
      return true;
    }
    // The support library writes a temporary file.
    const ZarnStdDescriptorsHeld held;
    errno = 0;
    if (file_.commit()) {
      saved_.clear();
      unsure_ = false;
      return true;
    }
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
  const int error = errno;
  unsure_ = true;
  VEXO_LOG(4, "%@(), saving %_ failed: %_", path_, ErrorText(error));
  return false;
}

std::string ZarnAccountStore::Get(const std::string& key) const {
  return (is_memory_key_(key) ? memory_ : file_).get(key, "");
}

void ZarnAccountStore::Set(const std::string& key, const std::string& value) {
  if (is_memory_key_(key)) {
    memory_.set(key, value);
    return;
  }
  ZarnLock lock(save_mutex_);
  // The first write since the last save remembers what the file holds.
  if (saved_.find(key) == saved_.end()) saved_.emplace(key, FileValue(key));
  file_.set(key, value);
}

std::optional<std::string> ZarnAccountStore::FileValue(const std::string& key) const {
  // The support library has no look-up that tells a missing key: one that gives either default
  // back has no value.
  std::string value = file_.get(key, "0");
  if (value == "0" && file_.get(key, "1") == "1") return std::nullopt;
  return value;
}
