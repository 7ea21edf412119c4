// The model of what a power loss leaves, on files the test writes itself.

#include "tests/support/power_loss_disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using zarn_test::PowerLossDisk;
// Each file and folder below a root by its path from there, a folder's with a "/" at its end.
using Listing = std::map<std::string, std::string>;

// Recurses with the path from the root, so a nested file is keyed like "/d/f" and its folder "/d/"
// with an empty value; a folder that cannot be opened lists as empty, just as an empty one does.
Listing List(const std::string& root, const std::string& below = "") {
  Listing listing;
  DIR* dir = ::opendir((root + below).c_str());
  if (dir == nullptr) return listing;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = below + "/" + name;
    struct stat st {};
    ::lstat((root + path).c_str(), &st);
    if (S_ISDIR(st.st_mode)) {
      listing[path + "/"] = "";
      for (const auto& inner : List(root, path)) listing.insert(inner);
    } else {
      listing[path] = zarn_test::ReadFile(root + path);
    }
  }
  ::closedir(dir);
  return listing;
}

// The calls a case makes below the root, each checked.
class Steps {
 public:
  explicit Steps(std::string root) : root_(std::move(root)) {}
  void Append(const std::string& name, const std::string& text) {
    // Appends, so a file made before the model watches can grow later, as "old" then "-new"; a
    // missing file is created 0600.
    const int fd = Open(name, O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // fsync of a file, or of a folder ("" the root).
  void Sync(const std::string& name) {
    // Read-only suffices for fsync; with "" the path is the root followed by "/", which opens the
    // root folder itself.
    const int fd = Open(name, O_RDONLY);
    EXPECT_EQ(::fsync(fd), 0);
    ::close(fd);
  }
  void DataSync(const std::string& name) {
    const int fd = Open(name, O_RDONLY);
    EXPECT_EQ(::fdatasync(fd), 0);
    ::close(fd);
  }
  void Truncate(const std::string& name) {
    const int fd = Open(name, O_WRONLY);
    EXPECT_EQ(::ftruncate(fd, 0), 0);
    ::close(fd);
  }
  void Unlink(const std::string& name) { EXPECT_EQ(::unlink(Path(name).c_str()), 0); }
  void Rename(const std::string& from, const std::string& to) {
    EXPECT_EQ(::rename(Path(from).c_str(), Path(to).c_str()), 0);
  }
  void Mkdir(const std::string& name) { EXPECT_EQ(::mkdir(Path(name).c_str(), 0700), 0); }

 private:
  std::string Path(const std::string& name) const { return root_ + "/" + name; }
  int Open(const std::string& name, int flags) {
    const int fd = ::open(Path(name).c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << name;
    return fd;
  }
  const std::string root_;
};

// Each case runs `before` on an empty root, then builds the model, then runs `steps`, and compares
// one image for each mode of Unsynced.
struct Case {
  const char* name;
  std::function<void(Steps&)> before;  // before the model watches
  std::function<void(Steps&)> steps;
  Listing lost;  // the image with unsynced writes lost
  Listing kept;  // with them kept
};

// A file "a" holding "old" on disk, name and all.
void OldA(Steps& s) { s.Append("a", "old"); }
void Nothing(Steps&) {}

TEST(PowerLossDiskTest, ImagesHoldWhatTheLastSyncsWrote) {
  const Case cases[] = {
      {"what was there before counts as on disk", OldA, Nothing, {{"/a", "old"}}, {{"/a", "old"}}},
      {"a synced file whose name was not synced is gone",
       Nothing,
       [](Steps& s) {
         // Only the file is synced, not the root, so its name never reached the disk; even the
         // kept image, which only fills in names the disk holds, is empty.
         s.Append("a", "x");
         s.Sync("a");
       },
       {},
       {}},
      {"a synced name of a file never synced holds nothing, or what was written",
       Nothing,
       [](Steps& s) {
         // The root is synced with "a" named in it, but "a" itself never is, so the disk holds it
         // empty; kept, it holds what the live file holds.
         s.Append("a", "x");
         s.Sync("");
       },
       {{"/a", ""}},
       {{"/a", "x"}}},
      {"writes after the last sync are lost, or kept",
       OldA,
       [](Steps& s) {
         s.Append("a", "-new");
         // fdatasync counts as a sync just as fsync does, so "old-new" is what the disk holds.
         s.DataSync("a");
         s.Append("a", "-later");
       },
       {{"/a", "old-new"}},
       {{"/a", "old-new-later"}}},
      {"a truncation that was not synced is undone",
       OldA,
       [](Steps& s) { s.Truncate("a"); },
       {{"/a", "old"}},
       {{"/a", ""}}},
      {"a deletion whose folder was not synced is undone",
       OldA,
       [](Steps& s) { s.Unlink("a"); },
       {{"/a", "old"}},
       {{"/a", "old"}}},
      {"a deletion whose folder was synced holds",
       OldA,
       [](Steps& s) {
         s.Unlink("a");
         s.Sync("");
       },
       {},
       {}},
      {"a rename that was not synced is undone",
       OldA,
       [](Steps& s) {
         // The root's names are not synced, so the disk still names the old file "a"; the live "a"
         // is now a.tmp's inode, another node, so even the kept image writes "old".
         s.Append("a.tmp", "new");
         s.Sync("a.tmp");
         s.Rename("a.tmp", "a");
       },
       {{"/a", "old"}},
       {{"/a", "old"}}},
      {"a rename whose folder was synced holds",
       OldA,
       [](Steps& s) {
         s.Append("a.tmp", "new");
         s.Sync("a.tmp");
         s.Rename("a.tmp", "a");
         s.Sync("");
       },
       {{"/a", "new"}},
       {{"/a", "new"}}},
      // The file system may give the deleted file's inode to the new one: the deleted file
      // still comes back with its own content.
      {"a deleted file is not the new file that took its inode",
       OldA,
       [](Steps& s) {
         // Syncing only "b" leaves the root's names as they were, so "a" comes back; even if "b"
         // gets the inode "a" had, it is a new node and "a" keeps "old".
         s.Unlink("a");
         s.Append("b", "other");
         s.Sync("b");
       },
       {{"/a", "old"}},
       {{"/a", "old"}}},
      {"a new folder whose own name was not synced is gone with its files",
       Nothing,
       [](Steps& s) {
         // "d" and its file are synced but the root never is, so "d" is not among the root's names
         // on disk and everything under it drops out of both images.
         s.Mkdir("d");
         s.Append("d/f", "x");
         s.Sync("d/f");
         s.Sync("d");
       },
       {},
       {}},
      {"a new folder synced in its parent holds its synced files",
       Nothing,
       [](Steps& s) {
         s.Mkdir("d");
         s.Append("d/f", "x");
         s.Sync("d/f");
         s.Sync("d");
         s.Sync("");
       },
       {{"/d/", ""}, {"/d/f", "x"}},
       {{"/d/", ""}, {"/d/f", "x"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::TempDir root;
    Steps steps(root.path());
    c.before(steps);
    // Built after `before`, so the "old" that OldA wrote is what the disk holds at the start.
    PowerLossDisk disk(root.path());
    c.steps(steps);
    // The same model is imaged twice, each time into a fresh folder, since Image needs an empty
    // one.
    for (const auto unsynced : {PowerLossDisk::Unsynced::kLost, PowerLossDisk::Unsynced::kKept}) {
      zarn_test::TempDir image;
      disk.Image(image.path(), unsynced);
      EXPECT_EQ(List(image.path()), unsynced == PowerLossDisk::Unsynced::kLost ? c.lost : c.kept);
    }
  }
}

// Only the folder it watches: syncs elsewhere change nothing of its images.
TEST(PowerLossDiskTest, FilesOutsideTheRootAreNotIn) {
  // Syncs of the file and folder under `other` fall outside the root's path, so the model ignores
  // them and the image stays empty.
  zarn_test::TempDir root;
  zarn_test::TempDir other;
  PowerLossDisk disk(root.path());
  Steps elsewhere(other.path());
  elsewhere.Append("f", "x");
  elsewhere.Sync("f");
  elsewhere.Sync("");
  zarn_test::TempDir image;
  disk.Image(image.path(), PowerLossDisk::Unsynced::kKept);
  EXPECT_EQ(List(image.path()), Listing{});
}

}  // namespace
