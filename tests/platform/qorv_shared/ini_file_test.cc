#include "qorv/ini_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/temp_dir.h"

namespace {

std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

TEST(IniFileTest, KeysAndValuesOfAnyBytesRoundTripThroughTheFile) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("a.ini");
  struct Case {
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"plain", "value"},
      {"empty", ""},
      {"with=equals", "a=b=c"},
      {std::string("nul\0key", 7), std::string("\0\0x\0", 4)},
      {"newline\nkey", "line1\nline2\r\n"},
      {"backslash\\x41", "\\x41\\"},
      {"all", AllBytes()},
      {"# comment-like", " leading and trailing spaces "},
  };
  {
    qorv::IniFile ini;
    ASSERT_TRUE(ini.open(path));
    for (const auto& c : cases) ini.set(c.key, c.value);
    ASSERT_TRUE(ini.commit());
  }
  qorv::IniFile reread;
  ASSERT_TRUE(reread.open(path));
  for (const auto& c : cases) EXPECT_EQ(reread.get(c.key, "missing"), c.value) << c.key;
  EXPECT_EQ(reread.get("never written", "default"), "default");
}

TEST(IniFileTest, MissingFileOpensEmptyAndCommitCreatesItOwnerOnly) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("new.ini");
  qorv::IniFile ini;
  EXPECT_TRUE(ini.open(path));
  EXPECT_EQ(ini.get("k", ""), "");
  ini.set("k", "v");
  ASSERT_TRUE(ini.commit());
  EXPECT_EQ(zarn_test::FileMode(path), 0600);
}

TEST(IniFileTest, CommitReplacesTheFileAtomicallyAndLeavesNoTemporaryFile) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("a.ini");
  { std::ofstream(path) << "placeholder"; }
  qorv::IniFile ini;
  ini.open(path);  // corrupt: opens empty
  ini.set("k", std::string(100000, 'x'));
  ASSERT_TRUE(ini.commit());
  ini.set("k", "short");
  ASSERT_TRUE(ini.commit());
  qorv::IniFile reread;
  ASSERT_TRUE(reread.open(path));
  EXPECT_EQ(reread.get("k", ""), "short");
  EXPECT_EQ(zarn_test::FileMode(path), 0600);
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(IniFileTest, OpenRemovesTemporaryCopiesThatAnInterruptedCommitLeft) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("a.ini");
  const std::string stale[] = {path + ".Ab12Z9", path + ".000000"};
  const std::string kept[] = {path + ".bak", path + ".Ab12Z", dir.file("b.ini.Ab12Z9")};
  for (const auto& name : stale) std::ofstream(name) << "secret copy";
  for (const auto& name : kept) std::ofstream(name) << "other";
  qorv::IniFile ini;
  ASSERT_TRUE(ini.open(path));
  for (const auto& name : stale) EXPECT_EQ(zarn_test::FileMode(name), -1) << name;
  for (const auto& name : kept) EXPECT_NE(zarn_test::FileMode(name), -1) << name;
}

TEST(IniFileTest, StoreNeverOpenedLivesInMemoryOnly) {
  qorv::IniFile ini;
  ini.set("k", "v");
  EXPECT_EQ(ini.get("k", ""), "v");
  EXPECT_FALSE(ini.commit());
}

TEST(IniFileTest, CorruptOrUnreadableFileOpensEmptyWithAnErrorLine) {
  zarn_test::TempDir dir;
  const std::string cases[] = {
      "no header\nk=v\n",
      "# qorv ini 1\nline without separator\n",
      "# qorv ini 1\nk=bad\\escape\n",
      "# qorv ini 1\nk=\\x4\n",
      std::string("# qorv ini 1\nk=raw\0byte\n", 24),
  };
  for (const auto& content : cases) {
    const std::string path = dir.file("corrupt.ini");
    { std::ofstream(path, std::ios::binary) << content; }
    zarn_test::CaptureAppender capture;
    qorv::IniFile ini;
    EXPECT_FALSE(ini.open(path));
    EXPECT_EQ(ini.get("k", "empty"), "empty");
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, 4);
  }
  // A directory in place of the file cannot be read.
  zarn_test::CaptureAppender capture;
  qorv::IniFile ini;
  EXPECT_FALSE(ini.open(dir.path()));
  EXPECT_EQ(capture.lines().size(), 1u);
}

}  // namespace
