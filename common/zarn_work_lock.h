#ifndef COMMON_ZARN_WORK_LOCK_H_
#define COMMON_ZARN_WORK_LOCK_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>

// A hold on the advisory lock of a half's work directory: a write lock (fcntl) on "zarn.lock"
// in it, so that one process at a time keeps its account (and, for an IM id, its contacts)
// there. The lock is the process's: the holds of one directory within a process share it, the
// first takes it and the last lets it go, so objects of one process on one directory go on as
// if there were no lock; a hold made `kAlone` shares it with no other hold, so that one object
// at a time keeps its files there within the process too. Record locks go with the process: a child
// of fork() does not hold it, and closing any descriptor of the lock file drops it, so nothing else
// in the process opens that file. One object is used from one thread at a time; holds of several
// objects may be taken and released on any threads.
class ZarnWorkLock {
 public:
  enum Sharing { kShared, kAlone };

  explicit ZarnWorkLock(Sharing sharing = kShared) : sharing_(sharing) {}
  ~ZarnWorkLock() { Release(); }
  ZarnWorkLock(const ZarnWorkLock&) = delete;
  ZarnWorkLock& operator=(const ZarnWorkLock&) = delete;

  // Takes a hold on the lock of `dir` (creating "zarn.lock" owner-only when it is missing).
  // 0 when held; EWOULDBLOCK when another process holds it; EBUSY when another hold of this
  // process does and one of the two is `kAlone`; else the errno of the step that
  // failed (the lock file could not be opened or locked now). Nothing is held on failure, nor
  // when std::bad_alloc leaves.
  // An object that holds already keeps its hold and returns 0.
  int Take(const std::string& dir);
  // Lets the hold go; the last hold of the directory in the process unlocks it.
  void Release();
  // In a child of fork(), which holds no record lock of its parent's and may find the registry's
  // mutex taken by a thread it does not have: the object lets go of its hold without a word.
  void Forget() { key_.reset(); }
  bool held() const { return key_.has_value(); }

  // The name of the lock file in a work directory.
  static constexpr char kFileName[] = "zarn.lock";

 private:
  // The lock file's identity (device, inode): its name may be spelt in many ways.
  using Key = std::pair<dev_t, ino_t>;
  const Sharing sharing_;
  std::optional<Key> key_;
};

#endif  // COMMON_ZARN_WORK_LOCK_H_
