#ifndef TESTS_SUPPORT_TEMP_DIR_H_
#define TESTS_SUPPORT_TEMP_DIR_H_

#include <string>

namespace zarn_test {

// A fresh directory under the system's temporary folder, removed with its contents on
// destruction.
class TempDir {
 public:
  TempDir();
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

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_TEMP_DIR_H_
