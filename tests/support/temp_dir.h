#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <string>
#include <vector>

namespace zarn_test {

// A fresh directory under the system's temporary folder (or under `parent`), removed with its
// contents on destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole content of a file ("" when missing) and its permission bits (-1 when missing).
std::string ReadFile(const std::string& path);
int FileMode(const std::string& path);

// Everything below `root` except the subtree `skip` (a path below `root`, or ""), one line per
// entry with its type, size and modification time, links not followed: two listings differ
// when anything was made, removed or written there.
std::vector<std::string> TreeListing(const std::string& root, const std::string& skip = "");

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
