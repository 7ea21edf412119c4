#ifndef TESTS_SUPPORT_POWER_LOSS_DISK_H_
#define TESTS_SUPPORT_POWER_LOSS_DISK_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "tests/support/sys_fault.h"

namespace zarn_test {

// What a power loss would leave of the files below a folder, as a careful file system promises
// it and no more: a file holds what it held at its last fsync or fdatasync (nothing, when it was
// never synced), and a directory the names it held at its last sync. So a write, truncation,
// creation, deletion or rename counts once the file or, for a name, its directory is synced: a
// created file whose directory was not synced since is gone, a deleted one comes back with what
// it last held at a sync, and a rename not followed by a sync of its directory is undone. The
// calls reach it through the replacements of tests/support/sys_fault.cc, which the test
// executable lists among its own sources and exports (ENABLE_EXPORTS); files are told apart by
// what they are, not by name, also when the file system gives a freed inode to a new file.
// Thread-safe: the library's threads sync while the test takes images. One object at a time.
class PowerLossDisk : public SysCallWatcher {
 public:
  // Which writes that no sync followed an image keeps: none (as the disk promises), or those
  // still in a file that has a name (as a disk that wrote everything but its directories
  // leaves).
  enum class Unsynced { kLost, kKept };

  // Watches the folder `root` from now on; what it holds now counts as on disk.
  explicit PowerLossDisk(const std::string& root);
  ~PowerLossDisk() override;
  PowerLossDisk(const PowerLossDisk&) = delete;
  PowerLossDisk& operator=(const PowerLossDisk&) = delete;

  // Writes what a power loss now would leave of the root into the folder `image`, which must
  // exist and be empty: its files and folders, owner-only.
  void Image(const std::string& image, Unsynced unsynced) const;

  void Synced(int fd) override;
  void Unlinked(const struct stat& gone) override;

 private:
  using Inode = std::pair<dev_t, ino_t>;
  // A file or folder as the disk holds it.
  struct Node {
    bool folder = false;
    std::string content;                 // of a file
    std::map<std::string, int> entries;  // of a folder: name, node
  };

  // The node of the live file `st`, made (empty) when the file was not seen before.
  int NodeOf(const struct stat& st);
  // The live folder open on `fd`, or the file, into `node`.
  void Record(int fd, const struct stat& st, Node* node);
  // The nodes that live files under `path` are, each with its path.
  void LivePaths(const std::string& path, std::map<int, std::string>* paths) const;
  void Write(int node, const std::string& path, Unsynced unsynced,
             const std::map<int, std::string>& live) const;

  const std::string root_;  // without links
  mutable std::mutex mutex_;
  std::map<Inode, int> live_;  // guarded by mutex_: a live file's node
  std::map<int, Node> disk_;   // guarded by mutex_
  int next_ = 0;               // guarded by mutex_
  int root_node_ = 0;          // guarded by mutex_
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_POWER_LOSS_DISK_H_
