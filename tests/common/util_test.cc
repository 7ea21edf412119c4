#include "common/util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <optional>
#include <set>

#include "tests/support/random_fault.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wall_clock_shift.h"

namespace {

TEST(RandomTest, BytesAndStringsHaveTheirLength) {
  char buffer[1] = {'x'};
  EXPECT_TRUE(GetRandomBytes(buffer, 0));
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(GetRandomString(0), std::optional<std::string>(""));
  std::set<std::string> seen;
  for (unsigned long length : {1ul, 8ul, 16ul, 32ul, 4096ul}) {
    const std::optional<std::string> s = GetRandomString(length);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->size(), length);
    seen.insert(*s);
  }
  EXPECT_EQ(seen.size(), 5u);
  // 32 zero bytes from a working source are practically impossible: a failure would show here.
  EXPECT_NE(GetRandomString(32), std::optional<std::string>(std::string(32, '\0')));
}

TEST(RandomTest, AFailingSourceGivesNoString) {
  zarn_test::ScopedRandomFailure failure;
  char buffer[8] = {};
  EXPECT_FALSE(GetRandomBytes(buffer, sizeof buffer));
  // The ids the callers build from it would otherwise be short or predictable.
  for (unsigned long length : {8ul, 32ul}) EXPECT_FALSE(GetRandomString(length).has_value());
  EXPECT_EQ(GetRandomString(0), std::optional<std::string>(""));
}

TEST(Md5StringTest, DigestOfExactlyTheBytes) {
  EXPECT_EQ(CalculateMd5String(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CalculateMd5String("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(CalculateMd5String(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
}

TEST(WriteBufferToFileTest, ReplacesContentAndReportsFailures) {
  zarn_test::TempDir dir;
  const std::string path = dir.file("out.bin");
  ASSERT_TRUE(WriteBufferToFile(path, std::string(1000, 'x')));
  ASSERT_TRUE(WriteBufferToFile(path, std::string("ab\0c", 4)));
  EXPECT_EQ(zarn_test::ReadFile(path), std::string("ab\0c", 4));
  ASSERT_TRUE(WriteBufferToFile(path, ""));
  EXPECT_EQ(zarn_test::ReadFile(path), "");
  EXPECT_FALSE(WriteBufferToFile(dir.file("missing/dir/out.bin"), "x"));
  // A full device makes the write fail, which must not be reported as success.
  std::ifstream full("/dev/full");
  if (full.is_open()) {
    EXPECT_FALSE(WriteBufferToFile("/dev/full", std::string(1 << 16, 'x')));
  }
}

// What is there is read without being followed or waited on; what is not there says so.
TEST(ReadThroughTest, SaysWhichStepFailed) {
  zarn_test::TempDir dir;
  const std::string file = dir.file("data");
  ASSERT_TRUE(WriteBufferToFile(file, std::string(10000, 'x')));
  ASSERT_EQ(::symlink(file.c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    int error;
  } cases[] = {
      {"data", 0}, {"missing", ENOENT}, {"link", ELOOP}, {"fifo", 0}, {"", EISDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadThrough(dir.file(c.name)), c.error);
  }
}

TEST(UptimeTest, NeverGoesBackwards) {
  std::int64_t last = GetSystemUptime();
  EXPECT_GT(last, 0);
  for (int i = 0; i < 10000; ++i) {
    const std::int64_t now = GetSystemUptime();
    EXPECT_GE(now, last);
    last = now;
  }
}

// The raw monotonic clock in milliseconds, read from the kernel past any replaced clock call.
std::int64_t RawMonotonicMs() {
  timespec ts{};
  syscall(SYS_clock_gettime, CLOCK_MONOTONIC_RAW, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The login manager times its 30 s with this clock: were it the wall clock, a clock set back
// would hold a login for as long, and one set forward would end it at once.
TEST(UptimeTest, DoesNotFollowTheWallClock) {
  zarn_test::ScopedWallClockShift wall;
  for (const std::int64_t offset_ms :
       {std::int64_t{-3600} * 1000, std::int64_t{86400} * 1000, std::int64_t{-400} * 86400 * 1000,
        std::int64_t{1}, std::int64_t{0}}) {
    const std::int64_t raw_before = RawMonotonicMs();
    const std::int64_t before = GetSystemUptime();
    wall.Set(offset_ms);
    const std::int64_t after = GetSystemUptime();
    const std::int64_t raw_after = RawMonotonicMs();
    SCOPED_TRACE(offset_ms);
    EXPECT_LE(raw_before, before);
    EXPECT_LE(before, after);
    EXPECT_LE(after, raw_after);
  }
}

}  // namespace
