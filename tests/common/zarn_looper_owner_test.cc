#include "common/zarn_looper_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"

namespace {

// Each looper that is started says so once, in the device manager's words, and a running one is
// kept without a word.
TEST(ZarnLooperOwnerTest, EachStartedLooperLogsNewLooperOnce) {
  struct Case {
    const char* name;
    std::size_t loopers;
  };
  const Case cases[] = {{"one looper", 1}, {"two loopers", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<qorv::executor*> first{nullptr};
    std::atomic<qorv::executor*> second{nullptr};
    std::optional<ZarnLooperOwner> owner;
    if (c.loopers == 1) {
      owner.emplace(std::initializer_list<ZarnLooperOwner::Slot*>{&first});
    } else {
      owner.emplace(std::initializer_list<ZarnLooperOwner::Slot*>{&first, &second});
    }
    zarn_test::CaptureAppender capture(0);
    owner->Start();
    owner->Start();
    std::vector<std::string> lines;
    for (const zarn_test::CapturedLine& line : capture.lines()) {
      if (line.message.find("looper") != std::string::npos) {
        lines.push_back(std::to_string(line.level) + " " + line.message);
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>(c.loopers, "1 new looper"));
    owner->Stop(&*owner);
  }
}

}  // namespace
