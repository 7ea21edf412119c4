#include "common/zarn_looper_owner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/capture_appender.h"

namespace {

// Each looper that is started says so once, in the device manager's words, written where the
// owner's manager says its start is; a running one is kept without a word.
TEST(ZarnLooperOwnerTest, EachStartedLooperLogsNewLooperOnceAsItsManager) {
  struct Case {
    const char* name;
    std::size_t loopers;
  };
  const Case cases[] = {{"one looper", 1}, {"two loopers", 2}};
  constexpr char kFile[] = "half_logic/half_manager.cc";
  constexpr int kLine = 42;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<qorv::executor*> first{nullptr};
    std::atomic<qorv::executor*> second{nullptr};
    std::optional<ZarnLooperOwner> owner;
    if (c.loopers == 1) {
      owner.emplace(std::initializer_list<ZarnLooperOwner::Slot*>{&first}, "Init", kFile, kLine);
    } else {
      owner.emplace(std::initializer_list<ZarnLooperOwner::Slot*>{&first, &second}, "Init", kFile,
                    kLine);
    }
    zarn_test::CaptureAppender capture(0);
    owner->Start();
    owner->Start();
    // Started again by whichever operation asks: the same words, written at the same place.
    owner->Stop(&*owner);
    owner->GetOrStart(0);
    std::vector<std::string> lines;
    for (const zarn_test::CapturedLine& line : capture.lines()) {
      if (line.message.find("looper") != std::string::npos) {
        lines.push_back(std::to_string(line.level) + " " + line.message);
        EXPECT_EQ(line.function, "Init");
        EXPECT_EQ(line.file, kFile);
        EXPECT_EQ(line.line, kLine);
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>(2 * c.loopers, "1 new looper"));
    owner->Stop(&*owner);
  }
}

}  // namespace
