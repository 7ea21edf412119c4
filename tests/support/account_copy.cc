/*
 * Copies the account file byte for byte into a fresh mkstemp file, reads `key` from that copy
 * through qorv::IniFile, and deletes the copy. It returns "" when no temporary file can be made.
 */
#include "tests/support/account_copy.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qorv/ini_file.h"

namespace zarn_test {

std::string AccountValue(const std::string& file, const std::string& key) {
  std::string copy = "/tmp/zarn-account-copy-XXXXXX";
  // mkstemp rewrites the XXXXXX in place, which is why it gets the string's writable buffer.
  const int fd = ::mkstemp(copy.data());
  if (fd < 0) return "";
  ::close(fd);
  {
    std::ifstream from(file, std::ios::binary);
    std::ofstream to(copy, std::ios::binary | std::ios::trunc);
    to << from.rdbuf();
  }
  qorv::IniFile ini;
  ini.open(copy);
  std::string value = ini.get(key, "");
  ::unlink(copy.c_str());
  return value;
}

}  // namespace zarn_test
