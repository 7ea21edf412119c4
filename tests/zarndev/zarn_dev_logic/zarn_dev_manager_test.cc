#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

#include <gtest/gtest.h>

#include "tests/support/capture_appender.h"

namespace {

// The looper's start is the manager's own line, written by its `Init` in its source file, also
// when the first to ask for the executor is a request. The looper is kept for the process, so
// only a process in which it has not run yet sees the start (ctest runs each test in its own).
TEST(ZarnDevManagerTest, TheNewLooperLineIsTheManagersInit) {
  if (ZarnDevManager::Instance()->executor() != nullptr) {
    GTEST_SKIP() << "the looper of this process runs already";
  }
  zarn_test::CaptureAppender capture(1);
  ASSERT_NE(get_dev_executor(), nullptr);
  const auto lines = capture.linesContaining("new looper");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, 1);
  EXPECT_EQ(lines[0].tag, "vexo");
  EXPECT_EQ(lines[0].function, "Init");
  EXPECT_NE(lines[0].file.find("zarn_dev_logic/zarn_dev_manager."), std::string::npos)
      << lines[0].file;
  ZarnDevManager::Instance()->Uninit();
}

}  // namespace
