#include "common/zarn_keep_aside.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/temp_dir.h"

namespace {

// "<path>.unreadable-<UTC time>" for the second `offset` seconds from now.
std::string AsideBase(const std::string& path, int offset) {
  const std::time_t at = std::time(nullptr) + offset;
  std::tm utc{};
  gmtime_r(&at, &utc);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return path + ".unreadable-" + stamp;
}

void Write(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// What is kept aside keeps its bytes under a name nothing used, and only its owner may reach it:
// a file kept aside earlier in the same second is never overwritten.
TEST(ZarnKeepAsideTest, KeepsWhatIsThereOwnerOnlyUnderANameNothingUses) {
  enum class Kind { kFile, kDirectory, kNameTaken };
  struct Case {
    const char* name;
    Kind kind;
    int mode;
  };
  const Case cases[] = {
      {"file", Kind::kFile, 0600},
      {"directory", Kind::kDirectory, 0700},
      {"a file kept aside this second already", Kind::kNameTaken, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zarn_test::TempDir dir;
    const std::string path = dir.file("main.sqlite");
    // The earlier ones, for this second and the next, in case the clock moves on meanwhile.
    std::vector<std::string> earlier;
    if (c.kind == Kind::kDirectory) {
      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    } else {
      Write(path, "the bytes");
      ::chmod(path.c_str(), 0644);
    }
    if (c.kind == Kind::kNameTaken) {
      for (int offset : {0, 1}) {
        earlier.push_back(AsideBase(path, offset));
        Write(earlier.back(), "kept before");
      }
    }
    const std::optional<std::string> aside = ZarnKeepAside(path, "unreadable");
    ASSERT_TRUE(aside.has_value());
    EXPECT_EQ(zarn_test::FileMode(path), -1) << "still in place";
    EXPECT_EQ(zarn_test::FileMode(*aside), c.mode);
    EXPECT_EQ(aside->rfind(path + ".unreadable-", 0), 0u) << *aside;
    if (c.kind != Kind::kDirectory) {
      EXPECT_EQ(zarn_test::ReadFile(*aside), "the bytes");
    }
    for (const std::string& name : earlier) EXPECT_EQ(zarn_test::ReadFile(name), "kept before");
    if (c.kind == Kind::kNameTaken) {
      EXPECT_TRUE(*aside == earlier[0] + "-2" || *aside == earlier[1] + "-2") << *aside;
    }
  }
}

TEST(ZarnKeepAsideTest, WhatCannotBeMovedGivesNoNameAndIsSaid) {
  zarn_test::TempDir dir;
  zarn_test::CaptureAppender capture(4);
  const std::string path = dir.file("missing.ini");
  EXPECT_FALSE(ZarnKeepAside(path, "unreadable").has_value());
  EXPECT_TRUE(capture.contains(path + " is unreadable and could not be kept aside"));
}

}  // namespace
