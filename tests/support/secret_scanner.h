#ifndef TESTS_SUPPORT_SECRET_SCANNER_H_
#define TESTS_SUPPORT_SECRET_SCANNER_H_

#include <cstddef>
#include <string>
#include <vector>

namespace zarn_test {

// One secret found in a log: where, which, in which form, and the line around it.
struct SecretFinding {
  std::string file;
  std::string secret;
  std::string form;  // "raw", "Base64", "Base64 without padding", "hex", "HEX"
  std::string line;
};

// Looks for secrets in log text, each in every form a log line could carry it: the raw bytes,
// Base64 (with and without padding) and hex in either case. One thread.
class SecretScanner {
 public:
  // Shorter values would match ordinary text; they are not searched for.
  static constexpr std::size_t kMinLength = 8;

  void Add(const std::string& name, const std::string& value);
  // Adds the values noted at run time (`LogDump::NoteSecret`) in the ".secrets" files of `dir`.
  void AddNoted(const std::string& dir);
  std::size_t size() const { return secrets_.size(); }

  // At most one finding per secret, in its first form found.
  std::vector<SecretFinding> ScanText(const std::string& file, const std::string& text) const;
  // Every ".log" file of `dir`; `files` counts them.
  std::vector<SecretFinding> ScanDirectory(const std::string& dir, std::size_t* files) const;

 private:
  struct Form {
    std::string secret;
    std::string form;
    std::string bytes;
  };
  std::vector<Form> secrets_;
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_SECRET_SCANNER_H_
