#ifndef COMMON_ZARN_WORK_DIRECTORY_H_
#define COMMON_ZARN_WORK_DIRECTORY_H_

#include <string>

// The directory under which a half keeps its account and data. Both halves take its root from
// the application, so both refuse a root that would put their files somewhere unintended, and
// both say when the directory cannot be written. Stateless; any thread.
class ZarnWorkDirectory {
 public:
  // False for an empty or relative root, which would put the files below the file system's
  // root or the process's current directory, and for a root with a zero byte, which would cut
  // the path short.
  static bool IsUsableRoot(const std::string& root);

  // Creates `dir` and its missing parents and makes `dir` owner-only, also when it was there
  // already. False, logged at level 4 with the reason, when it does not exist afterwards or
  // cannot be written: the half then runs from memory.
  static bool Make(const std::string& dir);

  // Whether `dir` is a directory that can be written.
  static bool IsUsable(const std::string& dir);

  // Syncs the folder that holds `path`, so that its entry (a folder made, a file renamed into
  // place) outlives a power loss: 0, or the errno of the failed open or sync. A folder that its
  // file system cannot sync (`Unsyncable`) counts as synced.
  static int SyncEntry(const std::string& path);

  // True when syncing `folder` failed with `error` (at its opening when `opening`) because its
  // file system cannot sync folders (EINVAL, EBADF from the sync) or lets it be written but not
  // opened for reading (EACCES from the open): its entries are as durable as that file system
  // makes them, and the save goes on, said once per process at level 4. An I/O error and every
  // other error are failures (PostgreSQL's `fsync_fname` draws the same line).
  static bool Unsyncable(const std::string& folder, int error, bool opening);
};

#endif  // COMMON_ZARN_WORK_DIRECTORY_H_
