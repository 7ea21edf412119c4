// Log statements when memory is short: every allocation of a statement fails in turn, once or
// from then on. The statement lets nothing out (it stands in destructors and in stops that must
// end whole), and the thread's next line, with memory again, is written whole.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/support/sys_fault.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

void TraceAScope() { VEXO_SCOPED_LOG(1, "a scope of %_", 7); }

TEST(LogLineAllocTest, AStatementWithoutMemoryLetsNothingOutAndTheNextLineIsWhole) {
  const zarn_test::FixtureCalls own;
  struct Case {
    const char* name;
    std::function<void()> log;
  };
  const Case cases[] = {
      {"a line", [] { VEXO_LOG(4, "a line of %_ and %_", "text", 42); }},
      {"a line with a prefix", [] { VEXO_LOG_FN(4, "a line of %_", 42); }},
      {"a traced scope", TraceAScope},
  };
  zarn_test::CaptureAppender capture(0);
  for (const Case& c : cases) {
    for (bool persistent : {false, true}) {
      bool met = true;
      for (unsigned long k = 1; met; ++k) {
        SCOPED_TRACE(std::string(c.name) + (persistent ? ", persistent, k = " : ", k = ") +
                     std::to_string(k));
        SysFault::Arm(SysCall::kAlloc, k, persistent);
        {
          const LibraryCalls library;
          EXPECT_NO_THROW(c.log());
        }
        SysFault::Disarm();
        met = SysFault::Met();
        capture.clear();
        VEXO_LOG(4, "then a whole line of %_", 42);
        ASSERT_EQ(capture.messages().size(), 1u);
        EXPECT_EQ(capture.messages()[0], "then a whole line of 42");
        capture.clear();
      }
    }
  }
}

}  // namespace
