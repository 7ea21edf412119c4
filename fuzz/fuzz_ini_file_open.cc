// The support library's key-value file read from outside bytes (a damaged or foreign
// "dev_account.ini"): `open` either accepts the file or refuses it and starts empty; what it
// accepts commits to an owner-only file that opens again and commits to the same bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/file_util.h"
#include "qorv/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

// Commits `file` and returns what it wrote.
std::string Committed(qorv::IniFile& file, const std::string& path) {
  ZARN_FUZZ_CHECK(file.commit(), "commit failed");
  ZARN_FUZZ_CHECK(zarn_test::FileMode(path) == 0600, "the committed file is not owner-only");
  return zarn_test::ReadFile(path);
}

// The file of a store with no entries.
const std::string& EmptyFile() {
  static const std::string empty = [] {
    const std::string path = zarn_fuzz::ScratchDir() + "/empty.ini";
    qorv::IniFile file;
    ZARN_FUZZ_CHECK(file.open(path), "a missing file must open empty");
    return Committed(file, path);
  }();
  return empty;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  const std::string path = ScratchDir() + "/seed.ini";
  qorv::IniFile file;
  file.open(path);
  file.set("kZarnDevKeyZarnId", "zarn-id");
  file.set("kZarnDevKeyZarnUin", "18446744073709551615");
  file.set("kZarnDevKeyAutoauthKey", std::string("\0\x01=\\\n\xff key", 10));
  file.set("", "empty key");
  file.commit();
  return {zarn_test::ReadFile(path), EmptyFile(), "", "# qorv ini 1\nno separator\n",
          "# qorv ini 1\nk=\\x4\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zarn_fuzz::ScratchDir() + "/dev_account.ini";
  ZARN_FUZZ_CHECK(qorv::saveBufferToFile(path, reinterpret_cast<const char*>(data), size),
                  "cannot write the input");
  qorv::IniFile file;
  const bool opened = file.open(path);
  const std::string canonical = Committed(file, path);
  if (!opened) ZARN_FUZZ_CHECK(canonical == EmptyFile(), "a refused file did not start empty");
  qorv::IniFile again;
  ZARN_FUZZ_CHECK(again.open(path), "a committed file does not open");
  ZARN_FUZZ_CHECK(Committed(again, path) == canonical, "reopening changed the content");
  return 0;
}
