#ifndef COMMON_ZARN_ACCOUNT_STORE_H_
#define COMMON_ZARN_ACCOUNT_STORE_H_

#include <ios>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "common/zarn_parked_line.h"
#include "common/zarn_work_lock.h"
#include "qorv/ini_file.h"
#include "zarndev/qorv/zarn_mutex.h"

// Reads a decimal number as stream extraction does: leading white space skipped, reading stops
// at the first character that does not belong to the number, and 0 when no number can be read.
// A bool reads "true" as true and anything else as false.
template <typename T>
T ZarnReadNumber(const std::string& text) {
  std::istringstream in(text);
  T value{};
  if (!(in >> std::boolalpha >> value)) return T{};
  return value;
}

// The two stores under an account of either half: the account file, saved owner-only, and a
// memory store that is never saved. Each key belongs to one store, which `is_memory_key` tells;
// `Get` and `Set` pick it. Thread-safe: each store guards itself, so single reads need no lock
// here; the account file's writes and saves take `save_mutex_`, which orders the saves.
class ZarnAccountStore {
 public:
  using KeyPredicate = bool (*)(const std::string& key);

  // Groups writes: its end saves the account file once. Its traces carry `tag`, `file` and
  // `line`, those of the half's account, so that they read as that account's own.
  class Commiter {
   public:
    Commiter(ZarnAccountStore* account, const char* tag, const char* file, int line);
    ~Commiter();
    Commiter(const Commiter&) = delete;
    Commiter& operator=(const Commiter&) = delete;

   protected:
    ZarnAccountStore* account_;

   private:
    const char* tag_;
    const char* file_;
    int line_;
  };

  // The codes a half's `Init` fails with when its account cannot be had now.
  struct StartCodes {
    int busy;         // another process has the work directory, or another object its lone hold
    int unavailable;  // its lock file or account file exists and cannot be opened or read now
  };

  // Opens the account file at `path`. Something there that is no regular file, or a file whose
  // content is damaged, is moved aside under a new name beside it (owner-only, logged), so that
  // what the account held is not overwritten without a trace; the account then starts empty. A
  // file that is there and cannot be opened or read now (out of descriptors or memory, an I/O
  // error, no permission, an interrupted call) is left as it is: see `open_error`.
  ZarnAccountStore(const std::string& path, KeyPredicate is_memory_key);
  ~ZarnAccountStore();
  ZarnAccountStore(const ZarnAccountStore&) = delete;
  ZarnAccountStore& operator=(const ZarnAccountStore&) = delete;

  // The account of a half's start in its work directory `dir`: takes `lock` on the directory
  // (one that cannot be used is not locked: the half then runs from memory) and opens the
  // account file `dir` + `name` as an `Account`. Null when the directory is another process's
  // or a file of it cannot be opened or read now: a level-4 line gives the code the start fails
  // with (from `codes`) and the reason, nothing on disk has changed, and the lock is not held.
  // The line goes through `failures`, the start's: it is the start's only word of its failure.
  template <typename Account>
  static std::unique_ptr<Account> OpenForStart(const std::string& dir, const char* name,
                                               ZarnWorkLock* lock, const StartCodes& codes,
                                               ZarnParkedLine& failures) {
    if (!LockForStart(dir, lock, codes, failures)) return nullptr;
    auto account = std::make_unique<Account>(dir + name);
    if (account->open_error() == 0) return account;
    LogUnavailable(dir, "", name, account->open_error(), codes.unavailable, failures);
    account.reset();
    lock->Release();
    return nullptr;
  }

  // 0 when the account file was opened (a missing one starts empty, a damaged one was kept
  // aside); else the errno of a file that is there and could not be opened or read: nothing of
  // it was changed, and this store saves nothing.
  int open_error() const { return open_error_; }

  // Saves the account file; the memory store is never saved. A save that would write what the
  // file holds already writes nothing: every write and sync of the file costs, and a download
  // or sync sets most of its keys to what they were. False when it could not be saved, also
  // when the file or its folder could not be synced (logged at level 4 with the reason); the
  // file on disk then holds what it held before or, when only the folder's sync failed, the
  // new content, which a power loss may take. Either way the next save writes again.
  bool Commit() ZARN_EXCLUDES(save_mutex_);

  // The value of `key` in its store; "" when never written.
  std::string Get(const std::string& key) const;
  // Writes `key` in its store; account-file writes last once a `Commiter` scope ends.
  void Set(const std::string& key, const std::string& value) ZARN_EXCLUDES(save_mutex_);

 private:
  // Opens `file_` on `path_`: 0, or why the file there cannot be opened or read now.
  int Open();
  // The value of `key` in `file_`, nothing when it has none.
  std::optional<std::string> FileValue(const std::string& key) const;
  // Takes `lock` on `dir` when the directory can be used: false, logged, when it cannot be
  // taken now.
  static bool LockForStart(const std::string& dir, ZarnWorkLock* lock, const StartCodes& codes,
                           ZarnParkedLine& failures);
  // The file's path is `dir`, `separator` and `name`.
  static void LogUnavailable(const std::string& dir, const char* separator, const char* name,
                             int error, int code, ZarnParkedLine& failures);

  const std::string path_;
  const KeyPredicate is_memory_key_;
  int open_error_ = 0;
  qorv::IniFile file_;
  qorv::IniFile memory_;
  ZarnMutex save_mutex_;
  // Of each account-file key written since the file on disk last held all of `file_`: what the
  // file holds under it (nothing: it has no such key). A save whose keys all hold that again
  // writes nothing.
  std::map<std::string, std::optional<std::string>> saved_ ZARN_GUARDED_BY(save_mutex_);
  // Set by a save that failed: the file may hold what it wrote or what it held before, so the
  // next save writes whatever the keys hold, also keys set back to what the file had.
  bool unsure_ ZARN_GUARDED_BY(save_mutex_) = false;
};

#endif  // COMMON_ZARN_ACCOUNT_STORE_H_
