#include "tests/support/power_loss_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace zarn_test {
namespace {

// The path `fd` was opened on, "" when it cannot be told.
std::string PathOf(int fd) {
  char path[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), path, sizeof path);
  return n > 0 && static_cast<std::size_t>(n) < sizeof path
             ? std::string(path, static_cast<std::size_t>(n))
             : "";
}

// What the file open on `fd` holds, from its start; read through a descriptor of its own, so
// that neither the file's offset nor its open mode matter.
std::string ContentOf(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const int own = ::open(link.c_str(), O_RDONLY | O_CLOEXEC);
  if (own < 0) {
    ADD_FAILURE() << "cannot read the synced " << PathOf(fd) << ": " << std::strerror(errno);
    return "";
  }
  std::string content;
  char buffer[1 << 16];
  ssize_t n;
  while ((n = ::pread(own, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0) {
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(own);
  return content;
}

void WriteWhole(const std::string& path, const std::string& content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  EXPECT_EQ(done, content.size()) << path;
}

std::string Resolved(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  ADD_FAILURE() << path << ": " << std::strerror(errno);
  return path;
}

// The entries of the folder open on `fd`, each with what lstat tells of it: files and folders
// only, as nothing else below a work folder is the library's.
std::map<std::string, struct stat> Entries(int fd) {
  std::map<std::string, struct stat> entries;
  const int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
  if (dir == nullptr) {
    ADD_FAILURE() << "cannot list the synced " << PathOf(fd) << ": " << std::strerror(errno);
    if (own >= 0) ::close(own);
    return entries;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closing(dir, &::closedir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (name == "." || name == ".." ||
        ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      continue;
    }
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) entries[name] = st;
  }
  return entries;
}

}  // namespace

PowerLossDisk::PowerLossDisk(const std::string& root) : root_(Resolved(root)) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Everything there now is on disk: each folder down from the root recorded as it is.
    std::map<int, std::string> pending;
    const int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) ADD_FAILURE() << root_ << ": " << std::strerror(errno);
    root_node_ = NodeOf(st);
    pending[root_node_] = root_;
    if (fd >= 0) ::close(fd);
    while (!pending.empty()) {
      const auto [node, path] = *pending.begin();
      pending.erase(pending.begin());
      const int open = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat now {};
      if (open < 0 || ::fstat(open, &now) != 0) {
        ADD_FAILURE() << path << ": " << std::strerror(errno);
      } else {
        Record(open, now, &disk_[node]);
        for (const auto& [name, child] : disk_[node].entries) {
          pending[child] = path + "/" + name;
        }
      }
      if (open >= 0) ::close(open);
    }
  }
  SysFault::Watch(this);
}

PowerLossDisk::~PowerLossDisk() { SysFault::Watch(nullptr); }

int PowerLossDisk::NodeOf(const struct stat& st) {
  const auto [it, made] = live_.emplace(Inode{st.st_dev, st.st_ino}, next_);
  if (made) disk_[next_++].folder = S_ISDIR(st.st_mode);
  return it->second;
}

void PowerLossDisk::Record(int fd, const struct stat& st, Node* node) {
  if (!S_ISDIR(st.st_mode)) {
    node->content = ContentOf(fd);
    return;
  }
  node->entries.clear();
  for (const auto& [name, child] : Entries(fd)) node->entries[name] = NodeOf(child);
}

void PowerLossDisk::Synced(int fd) {
  const std::string path = PathOf(fd);
  if (path != root_ && path.compare(0, root_.size() + 1, root_ + "/") != 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Record(fd, st, &disk_[NodeOf(st)]);
}

// A file that lost its last name keeps its node where the disk still names it; the inode may
// go to a new file, which is another node.
void PowerLossDisk::Unlinked(const struct stat& gone) {
  if (!S_ISDIR(gone.st_mode) && gone.st_nlink > 1) return;
  std::lock_guard<std::mutex> lock(mutex_);
  live_.erase(Inode{gone.st_dev, gone.st_ino});
}

void PowerLossDisk::Image(const std::string& image, Unsynced unsynced) const {
  // The image's own writes are the test's: heard, they would take the watcher's lock under
  // `mutex_`, which the library's threads take the other way round.
  const FixtureCalls own;
  std::lock_guard<std::mutex> lock(mutex_);
  std::map<int, std::string> live;
  if (unsynced == Unsynced::kKept) LivePaths(root_, &live);
  Write(root_node_, image, unsynced, live);
}

void PowerLossDisk::LivePaths(const std::string& path, std::map<int, std::string>* paths) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  for (const auto& [name, st] : Entries(fd)) {
    const auto it = live_.find(Inode{st.st_dev, st.st_ino});
    if (it == live_.end()) continue;
    (*paths)[it->second] = path + "/" + name;
    if (S_ISDIR(st.st_mode)) LivePaths(path + "/" + name, paths);
  }
  ::close(fd);
}

void PowerLossDisk::Write(int node, const std::string& path, Unsynced unsynced,
                          const std::map<int, std::string>& live) const {
  for (const auto& [name, child] : disk_.at(node).entries) {
    const std::string target = path + "/" + name;
    const Node& entry = disk_.at(child);
    if (entry.folder) {
      ASSERT_EQ(::mkdir(target.c_str(), 0700), 0) << target << ": " << std::strerror(errno);
      Write(child, target, unsynced, live);
      continue;
    }
    const auto now = live.find(child);
    if (now == live.end()) {
      WriteWhole(target, entry.content);
      continue;
    }
    const int fd = ::open(now->second.c_str(), O_RDONLY | O_CLOEXEC);
    WriteWhole(target, fd >= 0 ? ContentOf(fd) : entry.content);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace zarn_test
