/*
 * Checks that SecretScanner reports a planted secret once in each form: raw, padded Base64,
 * unpadded Base64, hex and upper-case hex, each with its form, file and the line that holds it. It
 * also checks that values below kMinLength and near misses are not reported, and that a directory
 * scan reads only ".log" files, using the secrets noted beside them. The last test follows a
 * logged line through the capture appender and LogDump into a dump directory, then back through
 * the scanner.
 */
#include "tests/support/secret_scanner.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "qorv/base64.h"
#include "tests/support/capture_appender.h"
#include "tests/support/log_dump.h"
#include "tests/support/temp_dir.h"
#include "vexo/logger.h"
#include "zarndev/qorv/zarn_log.h"

namespace zarn_test {
namespace {

// Binary bytes and a length whose Base64 is padded, as the keys the library handles are.
const std::string kKey("key-\x01\xfe\x7f-of-test", 16);

// Cuts the trailing '=' padding: "QUI=" gives "QUI". A string with no '=' comes back whole, and
// one made only of '=' gives npos + 1, which wraps to 0, so the result is empty.
std::string Unpadded(const std::string& base64) {
  return base64.substr(0, base64.find_last_not_of('=') + 1);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(SecretScannerTest, FindsAPlantedSecretInEveryForm) {
  SecretScanner scanner;
  scanner.Add("key", kKey);
  struct Case {
    const char* form;
    std::string planted;
  };
  // 14 bytes leave 2 over a multiple of 3, so their Base64 is 20 characters ending in one '='.
  const std::string base64 = qorv::base64_encode(kKey.substr(0, 14));
  ASSERT_NE(Unpadded(base64), base64) << "the case needs a padded Base64 form";
  // The planted padded Base64 also contains its unpadded form, so the expected "Base64" holds only
  // if the scanner tries the padded form before the unpadded one.
  const Case cases[] = {
      {"raw", kKey},
      {"Base64", qorv::base64_encode(kKey)},
      {"hex", vexo::hex(kKey)},
      {"HEX", Upper(vexo::hex(kKey))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    // The secret sits on the middle line, so the reported line shows whether the scanner cuts the
    // text at its newlines.
    const std::string text = "first line\nsession key = " + c.planted + " sent\nlast line\n";
    const auto found = scanner.ScanText("test.log", text);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].secret, "key");
    EXPECT_EQ(found[0].form, c.form);
    EXPECT_EQ(found[0].file, "test.log");
    EXPECT_EQ(found[0].line.find("first"), std::string::npos) << found[0].line;
    EXPECT_NE(found[0].line.find("session key = "), std::string::npos) << found[0].line;
  }

  // A scanner of its own, holding the 14-byte value, so the unpadded text is the only form present
  // and "&next" right after it must not hide the match.
  SecretScanner padded;
  padded.Add("short key", kKey.substr(0, 14));
  const auto found = padded.ScanText("t.log", "key=" + Unpadded(base64) + "&next");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].form, "Base64 without padding");
}

// Each piece is a near miss: the hex of the key minus its first byte, the first 15 raw bytes, and
// "abc", which is shorter than kMinLength and so is never searched for.
TEST(SecretScannerTest, LengthsAndDigestsAreNotFindings) {
  SecretScanner scanner;
  scanner.Add("key", kKey);
  scanner.Add("too short to search for", "abc");
  EXPECT_TRUE(scanner
                  .ScanText("t.log", "key of 16 bytes, md5 " + vexo::hex(kKey.substr(1)) +
                                         " abc <32 bytes>\n" + kKey.substr(0, 15))
                  .empty());
}

// Only the tests' log files are scanned, for the listed secrets and for those noted at run time.
TEST(SecretScannerTest, ScansTheLogFilesOfADirectoryWithTheNotedSecrets) {
  TempDir dir;
  std::ofstream(dir.file("a.Suite.Clean.log")) << "nothing here\n";
  std::ofstream(dir.file("b.Suite.Leaky.log"))
      << "device id " << vexo::hex("noted-device-id") << "\n";
  // Noted values are stored hex-encoded, yet the finding's form is "hex", so AddNoted decodes the
  // stored hex into the raw value.
  std::ofstream(dir.file("b.Suite.Leaky.secrets")) << vexo::hex("noted-device-id") << "\n";
  // Holds the raw key, but a ".txt" file is not scanned, so this leak is not reported.
  std::ofstream(dir.file("notes.txt")) << kKey << "\n";
  SecretScanner scanner;
  scanner.Add("key", kKey);
  scanner.AddNoted(dir.path());
  std::size_t files = 0;
  const auto found = scanner.ScanDirectory(dir.path(), &files);
  // Only the two ".log" files count.
  EXPECT_EQ(files, 2u);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].file, "b.Suite.Leaky.log");
  EXPECT_EQ(found[0].secret, "noted in b.Suite.Leaky.secrets");
  EXPECT_EQ(found[0].form, "hex");
}

// The whole path: a line the capture appender sees lands in the running test's dump file, a
// noted secret beside it, and the scan finds the secret the line leaked.
TEST(SecretScannerTest, ADumpedLogLineWithASecretIsFound) {
  TempDir dir;
  // The dump directory comes from this variable, so its old value is restored afterwards for the
  // tests that follow.
  const char* before = std::getenv("ZARN_LOG_DUMP_DIR");
  const std::string saved = before != nullptr ? before : "";
  ::setenv("ZARN_LOG_DUMP_DIR", dir.path().c_str(), 1);
  {
    CaptureAppender capture;
    VEXO_LOG(1, "generated device_id = %_", qorv::base64_encode("runtime-device-id"));
    LogDump::NoteSecret("runtime-device-id");
  }
  if (before != nullptr) {
    ::setenv("ZARN_LOG_DUMP_DIR", saved.c_str(), 1);
  } else {
    ::unsetenv("ZARN_LOG_DUMP_DIR");
  }
  // After the restore, PathFor gives an empty path when the variable was unset before and a path
  // otherwise.
  const std::string log = LogDump::PathFor(".log");
  EXPECT_EQ(log.empty(), before == nullptr);
  SecretScanner scanner;
  scanner.AddNoted(dir.path());
  std::size_t files = 0;
  const auto found = scanner.ScanDirectory(dir.path(), &files);
  EXPECT_EQ(files, 1u);
  ASSERT_EQ(found.size(), 1u);
  // The dump file is named from the program, suite and test, joined by dots.
  EXPECT_EQ(
      found[0].file,
      std::string("secret_scanner_test.SecretScannerTest.ADumpedLogLineWithASecretIsFound.log"));
  EXPECT_EQ(found[0].form, "Base64");
  // The finding's line is exactly the logged message, with nothing added before it and no newline.
  EXPECT_EQ(found[0].line, "generated device_id = " + qorv::base64_encode("runtime-device-id"));
}

}  // namespace
}  // namespace zarn_test
