// The support library's key-value file as a store: whatever bytes `set` takes as keys and
// values, `commit` and a new `open` give back exactly, and nothing else.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/ini_file.h"
#include "tests/support/temp_dir.h"

namespace {

// FuzzedDataProvider's string encoding: a backslash followed by another character ends a string,
// a doubled backslash stands for one.
std::string Input(const std::vector<std::string>& strings) {
  std::string input;
  for (const std::string& s : strings) {
    for (char c : s) {
      input.push_back(c);
      if (c == '\\') input.push_back('\\');
    }
    input += "\\ ";
  }
  return input;
}

}  // namespace

std::vector<std::string> zarn_fuzz::Seeds() {
  return {
      Input({"kZarnDevKeyZarnId", "zarn-id", "kZarnDevKeyZarnUin", "4242"}),
      Input({"", "", "=", "\\", "\n", std::string("\0\xff", 2), "# qorv ini 1", "a=b"}),
      Input({"kZarnDevKeyNickname", "first", "kZarnDevKeyNickname", "second"}),
      Input({"kZarnDevKeyAutoauthKey", std::string(300, '\x80')}),
  };
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = zarn_fuzz::ScratchDir() + "/round_trip.ini";
  unlink(path.c_str());
  qorv::IniFile file;
  ZARN_FUZZ_CHECK(file.open(path), "a missing file must open empty");
  std::map<std::string, std::string> stored;
  FuzzedDataProvider provider(data, size);
  while (provider.remaining_bytes() > 0) {
    const std::string key = provider.ConsumeRandomLengthString();
    const std::string value = provider.ConsumeRandomLengthString();
    file.set(key, value);
    stored[key] = value;
  }
  ZARN_FUZZ_CHECK(file.commit(), "commit failed");
  const std::string written = zarn_test::ReadFile(path);
  qorv::IniFile reopened;
  ZARN_FUZZ_CHECK(reopened.open(path), "a committed file does not open");
  for (const auto& [key, value] : stored) {
    // A default that differs from the value tells a missing key from a stored one.
    ZARN_FUZZ_CHECK(reopened.get(key, value + "?") == value, "a value did not come back");
  }
  // No entry beyond those: the reopened store writes the same file.
  ZARN_FUZZ_CHECK(reopened.commit(), "commit failed");
  ZARN_FUZZ_CHECK(zarn_test::ReadFile(path) == written, "reopening changed the content");
  return 0;
}
