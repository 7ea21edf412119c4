/*
 * Makes a uniquely named scratch directory with mkdtemp and removes it with its contents on
 * destruction. The helpers read a file whole, report its permission bits, or list a tree as sorted
 * lines that compare equal only when nothing changed.
 */
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zarn_test {

TempDir::TempDir() : TempDir(std::filesystem::temp_directory_path().string()) {}

TempDir::TempDir(const std::string& parent) {
  std::string pattern = (std::filesystem::path(parent) / "zarn_test_XXXXXX").string();
  // On failure path_ stays empty, so the destructor removes nothing.
  if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int FileMode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return -1;
  // Keeps permission bits only: mode 0100644 gives 0644.
  return static_cast<int>(st.st_mode & 0777);
}

std::vector<std::string> TreeListing(const std::string& root, const std::string& skip) {
  std::vector<std::string> lines;
  std::error_code error;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root, error); !error && it != fs::end(it);
       it.increment(error)) {
    const std::string path = it->path().string();
    // Appending "/" stops skip "a/b" from also matching "a/bc".
    if (!skip.empty() && (path == skip || path.rfind(skip + "/", 0) == 0)) {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    lines.push_back(path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) +
                    " " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec));
  }
  // Sorting makes the listing independent of directory iteration order.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace zarn_test
