/*
 * Checks that YeltAppender hands each log entry's level, tag, file, line, function and message to
 * the facility behind GetZarnYeltInterface, which writes them as one line to the file it was
 * opened on. The fixture resets the log level before and after each test and closes the facility
 * afterwards. Entries are passed either straight to doWrite or through VEXO_LOG and the Logger's
 * appenders. The file content is compared against lines built by FacilityLine.
 */
#include "common/yelt_appender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "zarn_network/zarn_yelt_interface.h"
#include "zarndev/qorv/log_level.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// The expected line of the log facility for the seven values.
std::string FacilityLine(int level, const std::string& tag, const std::string& file, int line,
                         const std::string& function, const std::string& message) {
  return "[" + std::to_string(level) + "][" + tag + "][" + file + ":" + std::to_string(line) +
         "][" + function + "] " + message + "\n";
}

// The logger and the log facility are process-wide: each test starts and ends with both reset.
class YeltAppenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qorv::log_level::reset();
    path_ = dir_.file("zarn.log");
  }
  void TearDown() override {
    GetZarnYeltInterface()->Close();
    qorv::log_level::reset();
  }

  zarn_test::TempDir dir_;
  std::string path_;
};

TEST_F(YeltAppenderTest, ForwardsTheSevenValuesOfEachEntryUnchanged) {
  struct Case {
    int level;
    std::string message;
  };
  const Case cases[] = {
      {0, "plain"},      {1, std::string("zero\0byte", 9)}, {2, ""},
      {3, "two\nlines"}, {4, "%_ stays as it is"},          {5, "last level"},
  };
  // The facility must be open first, as lines logged while it is closed are not written.
  GetZarnYeltInterface()->Open(path_.c_str(), 0, 0);
  YeltAppender appender;
  std::string expected;
  int line = 10;
  for (const Case& c : cases) {
    vexo::LogEntry entry;
    entry.level = c.level;
    entry.message.append(c.message);
    entry.tag = "ZarnDevAuthManager";
    entry.function = "StartAuth";
    entry.file = "zarn_dev_logic/zarn_dev_auth_manager.cc";
    entry.line = ++line;
    appender.doWrite(entry);
    expected += FacilityLine(c.level, entry.tag, entry.file, entry.line, entry.function, c.message);
  }
  EXPECT_EQ(zarn_test::ReadFile(path_), expected);
}

TEST_F(YeltAppenderTest, LogLinesReachTheFacilityOnlyWhileItIsOpen) {
  vexo::Logger::instance().addAppender(new YeltAppender);
  qorv::log_level::set(1);
  VEXO_LOG(1, "before open");
  GetZarnYeltInterface()->Open(path_.c_str(), 0, 0);
  // This is the line of the VEXO_LOG call just below, which the facility records as the entry's
  // line.
  const int first = __LINE__ + 1;
  VEXO_LOG(1, "count = %_, name = %_", 3, "x");
  // Level 0 is below the level of 1 set above, so it is dropped, as are the lines logged before
  // Open and after Close.
  VEXO_LOG(0, "below the level");
  GetZarnYeltInterface()->Close();
  VEXO_LOG(1, "after close");
  EXPECT_EQ(zarn_test::ReadFile(path_),
            FacilityLine(1, "vexo", __FILE__, first, "TestBody", "count = 3, name = x"));
}

TEST_F(YeltAppenderTest, EveryAppenderWritesEveryLineWholeFromManyThreads) {
  // Two appenders, as after a second InitLog: each line is written twice.
  vexo::Logger::instance().addAppender(new YeltAppender);
  vexo::Logger::instance().addAppender(new YeltAppender);
  qorv::log_level::set(0);
  GetZarnYeltInterface()->Open(path_.c_str(), 0, 0);
  constexpr int kThreads = 4;
  constexpr int kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) VEXO_LOG(2, "thread %_ line %_", t, i);
    });
  }
  for (std::thread& t : threads) t.join();
  const std::string content = zarn_test::ReadFile(path_);
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string message = "thread " + std::to_string(t) + " line " + std::to_string(i);
      const std::string suffix = "] " + message + "\n";
      std::size_t count = 0;
      for (std::size_t at = content.find(suffix); at != std::string::npos;
           at = content.find(suffix, at + 1)) {
        ++count;
      }
      EXPECT_EQ(count, 2u) << message;
    }
  }
  // 2 × 4 × 100 = 800 newlines, so no line is split or added beyond the two copies of each.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 2 * kThreads * kLines);
}

}  // namespace
