// The logger when memory runs short for a while: a window in which every allocation fails opens
// at each allocation of a change of the logger or of a line, and closes after it. The change is
// made whole or not at all, a line is written whole or dropped, and the next line finds the
// logger working: a reset that lost its appender list made the next line crash.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "tests/support/sys_fault.h"
#include "vexo/logger.h"

namespace {

using zarn_test::LibraryCalls;
using zarn_test::SysCall;
using zarn_test::SysFault;

// What the appenders heard, as "name: message".
struct Heard {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> taken;
    taken.swap(lines);
    return taken;
  }
};

std::atomic<int> g_freed{0};

class Recording : public vexo::ILogAppender {
 public:
  Recording(const char* name, Heard* heard) : name_(name), heard_(heard) {}
  ~Recording() override { ++g_freed; }
  void doWrite(vexo::LogEntry& entry) override {
    const zarn_test::FixtureCalls own;
    std::lock_guard<std::mutex> lock(heard_->mutex);
    heard_->lines.push_back(name_ + ": " + entry.message.str());
  }

 private:
  std::string name_;
  Heard* heard_;
};

// Longer than a string keeps inline, so that formatting it allocates.
const std::string kLong(100, 'x');

void Line(int level, const char* format, const std::string& text) {
  if (vexo::Logger* logger = vexo::Logger::instance(level)) {
    vexo::Sentry sentry;
    logger->prepare(level, "vexo", "Line", __FILE__, __LINE__, sentry);
    (*logger)(format, text);
    logger->commit();
  }
}

// The logger as a line sees it: the lowest level on, and who hears a line at that level.
std::string State(Heard* heard) {
  const zarn_test::FixtureCalls own;
  heard->Take();
  int lowest = vexo::kLogFatal + 1;
  for (int level = vexo::kLogFatal; level >= vexo::kLogDetail; --level) {
    if (vexo::Logger::instance(level) != nullptr) lowest = level;
  }
  std::string state = "on from " + std::to_string(lowest) + ", heard by";
  if (lowest <= vexo::kLogFatal) Line(lowest, "probe", "");
  for (const std::string& line : heard->Take()) state += " [" + line + "]";
  return state;
}

TEST(LoggerAllocFaultTest, AChangeOrALineInAWindowIsWholeOrNoneAndTheNextLineWorks) {
  const zarn_test::FixtureCalls own;
  Heard heard;
  // Made before each window: an appender that cannot be made is the caller's failure.
  std::unique_ptr<Recording> b;
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string done;  // the state once the change is made; the other allowed is the state before
    std::vector<std::string> lines;  // what the change writes when it can, in order
  };
  const Case cases[] = {
      {"reset", [] { vexo::Logger::reset(); }, "on from 6, heard by", {}},
      {"an appender added",
       [&b] { vexo::Logger::instance().addAppender(b.release()); },
       "on from 1, heard by [a: probe] [b: probe]",
       {}},
      {"the level set",
       [] { vexo::Logger::instance().setLevel(3); },
       "on from 3, heard by [a: probe]",
       {}},
      {"a line",
       [] { Line(1, "a line of %_", kLong); },
       "on from 1, heard by [a: probe]",
       {"a: a line of " + kLong}},
      {"a traced scope",
       [] { vexo::ScopedLog scope(1, "vexo", "Scope", "f.cc", 1, "Scope", kLong); },
       "on from 1, heard by [a: probe]",
       {"a: Scope enter " + kLong, "a: Scope leave"}},
  };
  for (const Case& c : cases) {
    for (bool window : {false, true}) {
      bool met = true;
      for (unsigned long k = 1; met; ++k) {
        SCOPED_TRACE(std::string(c.name) +
                     (window ? ", window from allocation " : ", allocation ") + std::to_string(k));
        vexo::Logger::reset();
        vexo::Logger::instance().addAppender(new Recording("a", &heard));
        vexo::Logger::instance().setLevel(1);
        const std::string before = State(&heard);
        b = std::make_unique<Recording>("b", &heard);
        const int freed = g_freed.load();
        SysFault::Arm(SysCall::kAlloc, k, window);
        {
          const LibraryCalls library;
          try {
            c.change();
          } catch (const std::bad_alloc&) {
          }
        }
        SysFault::Disarm();
        met = SysFault::Met();
        // Each line whole, or not there.
        std::vector<std::string> heard_lines = heard.Take();
        for (const std::string& line : heard_lines) {
          EXPECT_NE(std::find(c.lines.begin(), c.lines.end(), line), c.lines.end()) << line;
        }
        const std::string after = State(&heard);
        EXPECT_TRUE(after == before || after == c.done) << after;
        if (after == before && b == nullptr) {
          EXPECT_EQ(g_freed.load(), freed + 1) << "an appender not taken was not freed";
        }
        b.reset();
      }
    }
  }
  vexo::Logger::reset();
}

}  // namespace
