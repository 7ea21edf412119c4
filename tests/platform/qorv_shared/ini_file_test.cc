/*
 * Exercises qorv::IniFile's open, get, set and commit against real files in a temporary directory.
 * Values of any bytes must come back unchanged. Commit replaces the file through a temporary copy,
 * leaving it with mode 0600. A missing file opens empty; corrupt, linked and special files also
 * open empty, and these log exactly one line. A store never opened keeps its values in memory
 * only, and its commit fails.
 */
#include "qorv/ini_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <utility>

#include "tests/support/capture_appender.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"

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
  // Keys and values hold '=', NUL, newlines, backslashes, a leading '#' and edge spaces. The
  // file's escaping must keep each of them apart from separators, line ends, comments and escapes.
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
  // A 100000-byte value and then a short one: if a commit wrote in place without truncating, the
  // long value's tail would be left after the short one.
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
  // A single entry means the committed file only, with no temporary copy left next to it.
  EXPECT_EQ(entries, 1);
}

TEST(IniFileTest, OpenRemovesTemporaryCopiesThatAnInterruptedCommitLeft) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("a.ini");
  // Removed: the file's name plus a dot and six characters. Kept: another suffix, five characters
  // (".Ab12Z"), or another file's name.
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
  // The cases are: no header, a line without '=', an unknown escape, a truncated \x escape, and a
  // raw NUL. The length 24 keeps the NUL inside the string.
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
    // Exactly one line per corrupt file, at level 4.
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].level, 4);
  }
  // A directory in place of the file cannot be read.
  zarn_test::CaptureAppender capture;
  qorv::IniFile ini;
  // A directory given as the path also fails with one line.
  EXPECT_FALSE(ini.open(dir.path()));
  EXPECT_EQ(capture.lines().size(), 1u);
}

TEST(IniFileTest, ALinkOrASpecialFileIsNeitherFollowedNorBlockedOn) {
  zarn_test::TempDir dir;
  const std::string target = dir.file("target.ini");
  {
    qorv::IniFile ini;
    ini.open(target);
    ini.set("k", "v");
    ASSERT_TRUE(ini.commit());
  }
  const std::string link = dir.file("link.ini");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string fifo = dir.file("fifo.ini");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {link, fifo}) {
    SCOPED_TRACE(path);
    zarn_test::CaptureAppender capture;
    // The open runs on another thread, so an open that blocks on the FIFO is caught by the wait
    // ceiling instead of hanging the test.
    auto opened = std::async(std::launch::async, [&path] {
      qorv::IniFile ini;
      const bool ok = ini.open(path);
      return std::make_pair(ok, ini.get("k", "empty"));
    });
    if (opened.wait_for(zarn_test::kWaitCeiling) != std::future_status::ready) {
      // Blocked in the open of the FIFO: a writer lets it go, so that the test can fail.
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      ADD_FAILURE() << "open blocked";
      opened.wait();
      if (fd >= 0) ::close(fd);
      continue;
    }
    const auto [ok, value] = opened.get();
    // Neither path is read: the link's target holds "v", yet the store stays empty.
    EXPECT_FALSE(ok);
    EXPECT_EQ(value, "empty");
    EXPECT_EQ(capture.lines().size(), 1u);
  }
}

TEST(IniFileTest, AFailedCommitSaysWhyAndKeepsTheOldFile) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("sub/a.ini");
  ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0700), 0);
  qorv::IniFile ini;
  ini.open(path);
  ini.set("k", "old");
  ASSERT_TRUE(ini.commit());
  const std::string before = zarn_test::ReadFile(path);
  // A directory that is gone cannot take the temporary copy.
  ASSERT_EQ(::rename(dir.file("sub").c_str(), dir.file("moved").c_str()), 0);
  ini.set("k", "new");
  errno = 0;
  EXPECT_FALSE(ini.commit());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(zarn_test::ReadFile(dir.file("moved/a.ini")), before);
}

}  // namespace
