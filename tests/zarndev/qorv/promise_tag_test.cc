// The promise core's lines carry the tag of the source file its operations are written in, also
// when two files of one program with tags of their own both use promises: the core's own code,
// which each file expands alike, must not settle on one file's tag.
#define VEXO_TAG "PromiseTagTest"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>
#include <string>

#include "tests/support/capture_appender.h"
#include "tests/zarndev/qorv/promise_tag_lines.h"

void LogEveryPromiseLineOfTheOtherFile(qorv::executor* exec);

namespace {

// The text of a line without its numbers (ids and statuses).
std::string Kind(std::string message) {
  message.erase(std::remove_if(message.begin(), message.end(), ::isdigit), message.end());
  return message;
}

TEST(PromiseTagTest, EachFilesLinesCarryItsTag) {
  qorv::executor* exec = qorv::create_looper_thread();
  struct Case {
    const char* tag;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"PromiseTagTest", [exec] { LogEveryPromiseLine(exec); }},
      {"PromiseTagOther", [exec] { LogEveryPromiseLineOfTheOtherFile(exec); }},
      // Again, in case the first file's copy of the core's code won only by going first.
      {"PromiseTagTest", [exec] { LogEveryPromiseLine(exec); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    zarn_test::CaptureAppender capture(0);
    c.run();
    std::set<std::string> kinds;
    for (const zarn_test::CapturedLine& line : capture.lines()) {
      if (line.file.find("qorv/promise") == std::string::npos) continue;
      kinds.insert(Kind(line.message));
      EXPECT_EQ(line.tag, c.tag) << line.function << ": " << line.message;
    }
    for (const char* kind : {"promise_base() ", "~promise_base() ", "promise pending",
                             "promise already resolved", "promise already rejected",
                             "promise  has a continuation already, a second one is refused",
                             "pro_->status_ != promise_status::pending, pro_->status_ = "}) {
      EXPECT_EQ(kinds.count(kind), 1u) << kind;
    }
  }
  exec->get_looper()->quit();
}

}  // namespace
