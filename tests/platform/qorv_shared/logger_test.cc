/*
 * Tests the vexo logger from the caller's side: the typesafe formatter's placeholders, the rule
 * that a level is on only from the set level while some appender listens, the logging macros'
 * function names and scoped traces, and adding appenders while other threads log. Every test
 * shares the one process-wide logger, so each case sees the state the previous step left.
 */
#include "vexo/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// "%_" takes the next argument in order, "%0" to "%3" take one by index, a placeholder with no
// argument prints nothing, and any other "%" stays as text.
TEST(TypesafeFormatTest, Placeholders) {
  int object = 0;
  const std::string text = "str";
  char pointer_text[32];
  // The pointer's expected text comes from the C library's "%p", so the test matches whatever form
  // the platform prints.
  std::snprintf(pointer_text, sizeof pointer_text, "%p", static_cast<void*>(&object));
  struct Case {
    std::string got;
    std::string want;
  };
  // Mixed forms count separately: in the "totalLen" case the two "%_" take arguments 0 and 1, then
  // "%2" and "%3" take 1 and "abc".
  const Case cases[] = {
      {vexo::typesafeFormatString(""), ""},
      {vexo::typesafeFormatString("no placeholders, 100%"), "no placeholders, 100%"},
      {vexo::typesafeFormatString("%_ %_", true, false), "true false"},
      {vexo::typesafeFormatString("%_", static_cast<unsigned char>(200)), "200"},
      {vexo::typesafeFormatString("%_/%_", -7, 7u), "-7/7"},
      {vexo::typesafeFormatString("%_", 18446744073709551615ul), "18446744073709551615"},
      {vexo::typesafeFormatString("[%_][%_]", "text", text), "[text][str]"},
      {vexo::typesafeFormatString("%_", &object), pointer_text},
      {vexo::typesafeFormatString("%1 %0", 1, 2), "2 1"},
      {vexo::typesafeFormatString("IMInit::onCmdEnd(), curSynckey = %0 maxSynckey = %1 ratio=%2", 5,
                                  9, 55),
       "IMInit::onCmdEnd(), curSynckey = 5 maxSynckey = 9 ratio=55"},
      {vexo::typesafeFormatString("totalLen=%_, startPos=%_, headimgType=%2, imghash=%3", 10, 0, 1,
                                  "abc"),
       "totalLen=10, startPos=0, headimgType=1, imghash=abc"},
      {vexo::typesafeFormatString("missing %_ and %3", 1), "missing 1 and "},
      {vexo::typesafeFormatString("%", 1), "%"},
      {vexo::typesafeFormatString("%x%_", 1), "%x1"},
      // Only "%0" to "%3" take an argument by index; "%4" and on are text.
      {vexo::typesafeFormatString("%3 %4 %9 100%5", 0, 1, 2, 3, 4, 5), "3 %4 %9 100%5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Counts its calls, so a test can see whether an argument expression ran at all.
int g_evaluations = 0;
int Evaluate() { return ++g_evaluations; }

TEST(LoggerTest, DisabledLevelNeitherFormatsNorEvaluates) {
  // With the capture at level 3, the level-1 line is dropped before its arguments run, and the
  // level-4 line evaluates once, giving "value 1".
  zarn_test::CaptureAppender capture(/*level=*/3);
  g_evaluations = 0;
  VEXO_LOG(1, "value %_", Evaluate());
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_TRUE(capture.lines().empty());
  VEXO_LOG(4, "value %_", Evaluate());
  EXPECT_EQ(g_evaluations, 1);
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "value 1");
}

TEST(LoggerTest, NobodyListeningMeansOff) {
  vexo::Logger::reset();
  // After a reset no appender listens, so even an enabled level returns null.
  EXPECT_EQ(vexo::Logger::instance(5), nullptr);
}

// The logger is on from the set level while an appender listens, through each change of level or
// appenders.
TEST(LoggerTest, OnFromTheSetLevelWhileAnAppenderListens) {
  struct Case {
    const char* name;
    std::function<void()> change;
    // Every level the loop checks is below 6, so none counts as on.
    int lowest_on;  // 6: every level is off
  };
  class Silent : public vexo::ILogAppender {
   public:
    void doWrite(vexo::LogEntry&) override {}
  };
  // The steps run in order and build on each other: a level set with nobody listening turns
  // nothing on, and the first appender then turns on levels 2 and up.
  const Case cases[] = {
      {"nobody listening", [] { vexo::Logger::reset(); }, 6},
      {"level set before anyone listens", [] { vexo::Logger::instance().setLevel(2); }, 6},
      {"an appender added", [] { vexo::Logger::instance().addAppender(new Silent); }, 2},
      {"level raised", [] { vexo::Logger::instance().setLevel(4); }, 4},
      {"level lowered", [] { vexo::Logger::instance().setLevel(0); }, 0},
      {"reset", [] { vexo::Logger::reset(); }, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    for (int level = vexo::kLogDetail; level <= vexo::kLogFatal; ++level) {
      SCOPED_TRACE(level);
      EXPECT_EQ(vexo::Logger::instance(level) != nullptr, level >= c.lowest_on);
    }
  }
}

// The expected message shows that the FN form puts the function name and ": " before the text.
void SendAppRequest() { VEXO_LOG_FN(1, "taskid = %_", 7); }

TEST(LoggerTest, TwoPiecesMakeOneLineWithTheFunctionName) {
  zarn_test::CaptureAppender capture;
  SendAppRequest();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "SendAppRequest: taskid = 7");
  EXPECT_EQ(lines[0].function, "SendAppRequest");
  EXPECT_EQ(lines[0].tag, "vexo");
  EXPECT_EQ(lines[0].level, 1);
  // Only a substring is checked, since the form of the recorded file path depends on the build.
  EXPECT_NE(lines[0].file.find("logger_test.cc"), std::string::npos);
}

TEST(LoggerTest, LambdaLinesNameOperatorCall) {
  zarn_test::CaptureAppender capture;
  // Inside a lambda the enclosing function is "operator()", which "%@" inserts.
  [] { VEXO_LOG(0, "%@()"); }();
  ASSERT_EQ(capture.lines().size(), 1u);
  EXPECT_EQ(capture.lines()[0].message, "operator()()");
}

TEST(LoggerTest, ScopedLogTracesEntryAndExit) {
  zarn_test::CaptureAppender capture;
  {
    VEXO_SCOPED_LOG(1, "account_ = %_", 5);
    VEXO_LOG(1, "inside");
  }
  const auto messages = capture.messages();
  // Three lines: the entry, "inside", and the exit when the scope closes.
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_NE(messages[0].find("account_ = 5"), std::string::npos);
  EXPECT_EQ(messages[1], "inside");
}

TEST(LoggerTest, NestedStatementInsideArgumentsKeepsBothLinesWhole) {
  zarn_test::CaptureAppender capture;
  auto inner = [] {
    VEXO_LOG(1, "inner %_", 1);
    return 2;
  };
  // inner() logs while the outer line's arguments are evaluated; both lines must stay whole, with
  // the inner one first.
  VEXO_LOG(1, "outer %_", inner());
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"inner 1", "outer 2"}));
}

TEST(LoggerTest, AppendersAddedWhileOtherThreadsLog) {
  zarn_test::CaptureAppender capture;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&stop, i] {
      while (!stop) VEXO_LOG(0, "writer %_", i);
    });
  }
  class Counting : public vexo::ILogAppender {
   public:
    explicit Counting(std::atomic<int>* n) : n_(n) {}
    void doWrite(vexo::LogEntry&) override { ++*n_; }

   private:
    std::atomic<int>* n_;
  };
  std::atomic<int> counted{0};
  // Appenders are added while the three writers keep logging.
  for (int i = 0; i < 50; ++i) vexo::Logger::instance().addAppender(new Counting(&counted));
  while (counted.load() < 1000) std::this_thread::yield();
  // By now the new appenders have counted at least 1000 lines, so lines written while the list
  // grew did reach them.
  stop = true;
  for (auto& t : writers) t.join();
  EXPECT_GT(capture.lines().size(), 0u);
}

}  // namespace
