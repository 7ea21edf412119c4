#ifndef TESTS_SUPPORT_HEX_H_
#define TESTS_SUPPORT_HEX_H_

// Bytes written as hex digit pairs, for wire forms in test tables and readable failures.

#include <gtest/gtest.h>

#include <string>

namespace zarn_test {

// "0A 02 2f 64" -> the four bytes; spaces are passed over, either case is read. An odd number
// of digits fails the test that wrote it.
inline std::string FromHex(const std::string& hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  EXPECT_EQ(digits.size() % 2, 0u) << hex;
  std::string bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// The inverse: lower-case pairs separated by single spaces, "0a 02 2f 64".
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : bytes) {
    if (!hex.empty()) hex += ' ';
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0x0f];
  }
  return hex;
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_HEX_H_
