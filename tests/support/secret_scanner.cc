/*
 * Looks for known secret values in written text. Add records each value of at least kMinLength
 * bytes in several encodings (raw, padded and unpadded Base64, lower- and upper-case hex).
 * AddNoted loads hex-encoded values from .secrets files. ScanText and ScanDirectory search text,
 * or each .log file, for any form and report the secret, the form found and the line around it.
 */
#include "tests/support/secret_scanner.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "qorv/base64.h"
#include "tests/support/hex.h"
#include "tests/support/temp_dir.h"
#include "vexo/logger.h"

namespace zarn_test {
namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The line of `text` around `at`, with bytes that are not printable shown as \xNN.
std::string LineAround(const std::string& text, std::size_t at) {
  const std::size_t begin = text.rfind('\n', at);
  const std::size_t start = begin == std::string::npos ? 0 : begin + 1;
  const std::size_t end = text.find('\n', at);
  // When no newline follows, npos makes substr take the rest of the text.
  const std::string line = text.substr(start, end == std::string::npos ? end : end - start);
  std::string shown;
  for (unsigned char c : line) {
    if (std::isprint(c)) {
      shown.push_back(static_cast<char>(c));
    } else {
      shown += "\\x" + vexo::hex(&c, 1);
    }
  }
  return shown;
}

}  // namespace

void SecretScanner::Add(const std::string& name, const std::string& value) {
  if (value.size() < kMinLength) return;
  const std::string base64 = qorv::base64_encode(value);
  // Strips trailing '=' padding: a 16-byte value encodes as 24 characters ending in "==", leaving
  // 22.
  const std::string unpadded = base64.substr(0, base64.find_last_not_of('=') + 1);
  const std::string hex = vexo::hex(value);
  secrets_.push_back({name, "raw", value});
  secrets_.push_back({name, "Base64", base64});
  // Added only when padding existed, so lengths divisible by three get no duplicate form.
  if (unpadded != base64) secrets_.push_back({name, "Base64 without padding", unpadded});
  secrets_.push_back({name, "hex", hex});
  secrets_.push_back({name, "HEX", Upper(hex)});
}

void SecretScanner::AddNoted(const std::string& dir) {
  std::error_code error;
  // The error_code overload turns a missing directory into an empty loop instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() != ".secrets") continue;
    std::ifstream in(entry.path());
    std::string hex;
    while (std::getline(in, hex)) {
      // Each line holds one hex-encoded value, and Add drops any that decode shorter than
      // kMinLength.
      Add("noted in " + entry.path().filename().string(), FromHex(hex));
    }
  }
}

std::vector<SecretFinding> SecretScanner::ScanText(const std::string& file,
                                                   const std::string& text) const {
  std::vector<SecretFinding> found;
  for (const Form& s : secrets_) {
    // One finding per secret: a padded Base64 form also holds the unpadded one.
    if (!found.empty() && found.back().secret == s.secret) continue;
    const std::size_t at = text.find(s.bytes);
    if (at != std::string::npos) found.push_back({file, s.secret, s.form, LineAround(text, at)});
  }
  return found;
}

std::vector<SecretFinding> SecretScanner::ScanDirectory(const std::string& dir,
                                                        std::size_t* files) const {
  std::vector<SecretFinding> found;
  *files = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    if (entry.path().extension() != ".log") continue;
    ++*files;
    for (SecretFinding& f :
         ScanText(entry.path().filename().string(), ReadFile(entry.path().string()))) {
      found.push_back(std::move(f));
    }
  }
  return found;
}

}  // namespace zarn_test
