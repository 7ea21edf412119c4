// An "im_account.ini" of any content read by the IM account: a file the key-value reader accepts
// gives the account its entries, one it refuses is kept aside with its bytes and the account
// starts empty; either way a commit writes an owner-only file that reopens to what was set, and
// no log line carries the device id or the sync key.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/support/zarn_fuzz.h"
#include "qorv/base64.h"
#include "qorv/file_util.h"
#include "qorv/ini_file.h"
#include "tests/support/temp_dir.h"
#include "zarnim/zarn_im_transport/im_account.h"

namespace {

namespace fs = std::filesystem;

// The keys the account file holds; the VoIP application id lives in memory only.
const char* const kFileKeys[] = {
    kImKeyDeviceid,       kImKeyZarnImInitComplete, kImKeyZarnImUin,       kImKeyZarnImId,
    kImKeyZarnImNickname, kImKeyZarnImSmallAvatar,  kImKeyZarnImBigAvatar, kImKeyImSyncKey};
// Neither key's value may appear in a log line. Each is checked against what the reference reading
// and the reopened account hold.
const char* const kSecretKeys[] = {kImKeyDeviceid, kImKeyImSyncKey};

// Finds the files next to the account whose names start with "im_account.ini.unreadable-". rfind
// at position 0 makes this a prefix test.
std::vector<std::string> AsideFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("im_account.ini.unreadable-", 0) == 0) names.push_back(entry.path().string());
  }
  return names;
}

// Fails when a line carries `secret`, unless it is part of a file name the lines may name.
void CheckNotLogged(const std::vector<zarn_fuzz::LoggedLine>& lines, const std::string& secret,
                    const std::string& names) {
  // Some values are not searched for: those under six bytes, such as an empty entry or "true", and
  // any value found inside the file names that log lines may name.
  if (secret.size() < 6 || names.find(secret) != std::string::npos) return;
  for (const zarn_fuzz::LoggedLine& line : lines) {
    ZARN_FUZZ_CHECK(line.text.find(secret) == std::string::npos,
                    "a secret was logged: " + line.text);
  }
}

}  // namespace

// The first seed is a file written by IniFile itself. It holds a 32-byte device id in base64, the
// largest 64-bit uin, a nickname with NUL, '=', backslash, newline and 0xff, and a VoIP
// application id that the account must not read back. The other seeds are an empty text, a header
// alone, a line without a separator, a bad escape and a sectioned text.
std::vector<std::string> zarn_fuzz::Seeds() {
  const std::string path = ScratchDir() + "/seed.ini";
  qorv::IniFile file;
  file.open(path);
  file.set(kImKeyDeviceid, qorv::base64_encode(std::string(32, '\x5a')));
  file.set(kImKeyZarnImInitComplete, "true");
  file.set(kImKeyZarnImUin, "18446744073709551615");
  file.set(kImKeyZarnImId, "im-self");
  file.set(kImKeyZarnImNickname, std::string("n\0=\\\n\xff", 6));
  file.set(kImKeyImSyncKey, "sync-key-bytes");
  file.set(kImKeyVoipAppid, "stored voip id");
  file.commit();
  return {zarn_test::ReadFile(path),
          "",
          "# qorv ini 1\n",
          "# qorv ini 1\nno separator\n",
          "# qorv ini 1\nkImKeyZarnImUin=\\x4\n",
          "[section]\nkey=value\n"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input = zarn_fuzz::Bytes(data, size);
  const std::string dir = zarn_fuzz::ScratchDir() + "/account";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string path = dir + "/im_account.ini";
  const std::string reference_path = zarn_fuzz::ScratchDir() + "/reference.ini";
  // The same bytes go to the account's path and to a reference path. This gives the key-value
  // reader's own verdict on the input without touching the account's file.
  for (const std::string& p : {path, reference_path}) {
    ZARN_FUZZ_CHECK(qorv::saveBufferToFile(p, input.data(), input.size()), "cannot write");
  }
  qorv::IniFile reference;
  // Everything below turns on this verdict. If the reader accepts the file, the account must read
  // exactly what the reference reads; if it refuses, the account must start empty.
  const bool accepted = reference.open(reference_path);
  std::vector<std::pair<std::string, std::string>> expected;
  for (const char* key : kFileKeys)
    expected.emplace_back(key, accepted ? reference.get(key, "") : "");
  // Drops older log lines, so the secret check at the end sees only the lines this input caused.
  zarn_fuzz::TakeLogLines();

  // Collects every path the log may name; a secret that occurs inside these paths is not checked.
  std::string names = path;
  {
    // The account lives in its own scope, so its destructor runs before the file mode is checked
    // and the file is reopened.
    ImAccount account(path);
    const std::vector<std::string> aside = AsideFiles(dir);
    if (accepted) {
      ZARN_FUZZ_CHECK(aside.empty(), "an accepted file was moved aside");
    } else {
      ZARN_FUZZ_CHECK(aside.size() == 1, "a refused file was not kept aside once");
      ZARN_FUZZ_CHECK(zarn_test::ReadFile(aside[0]) == input, "the kept file lost bytes");
      ZARN_FUZZ_CHECK(zarn_test::FileMode(aside[0]) == 0600, "the kept file is not owner-only");
      names += aside[0];
    }
    for (const auto& [key, value] : expected) {
      ZARN_FUZZ_CHECK(account.Get(key) == value, std::string("entry ") + key);
    }
    ZARN_FUZZ_CHECK(account.Get(kImKeyVoipAppid).empty(), "a memory key was read from the file");

    // EnsureDeviceId must yield an id that decodes from base64 to something, whether or not the
    // file held one.
    ZARN_FUZZ_CHECK(account.EnsureDeviceId(), "no device id");
    const std::string device_id = account.Get(kImKeyDeviceid);
    ZARN_FUZZ_CHECK(!qorv::base64_decode(device_id).empty(), "the device id decodes to nothing");
    {
      // One value is set through the account and one through the commiter's typed Set, both inside
      // the commiter's scope. The reopening below requires both to reach the file.
      ImAccount::Commiter commiter(&account);
      account.Set(kImKeyZarnImNickname, "fuzz-nick");
      commiter.Set<kImIndexZarnImUin>(77);
    }
    // Expectations now follow what was set: the generated device id, "fuzz-nick", and the uin 77
    // as text.
    for (auto& [key, value] : expected) {
      if (key == kImKeyDeviceid) value = device_id;
      if (key == kImKeyZarnImNickname) value = "fuzz-nick";
      if (key == kImKeyZarnImUin) value = "77";
    }
  }
  ZARN_FUZZ_CHECK(zarn_test::FileMode(path) == 0600, "the committed file is not owner-only");

  ImAccount again(path);
  // The committed file must itself be accepted. An accepted input leaves no aside file, and a
  // refused one still leaves exactly its one.
  ZARN_FUZZ_CHECK(AsideFiles(dir).size() == (accepted ? 0u : 1u), "the committed file was refused");
  for (const auto& [key, value] : expected) {
    ZARN_FUZZ_CHECK(again.Get(key) == value, std::string("reopened entry ") + key);
  }
  // The typed read of the uin index must turn the stored "77" back into the number 77.
  ZARN_FUZZ_CHECK(again.Get<kImIndexZarnImUin>() == 77, "typed uin");

  const std::vector<zarn_fuzz::LoggedLine> logged = zarn_fuzz::TakeLogLines();
  // Two values per key are checked: the one the input carried and the one after reopening. So
  // neither a read value nor a newly generated id may be logged.
  for (const char* key : kSecretKeys) {
    CheckNotLogged(logged, reference.get(key, ""), names);
    CheckNotLogged(logged, again.Get(key), names);
  }
  return 0;
}
