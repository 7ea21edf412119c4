// The retry queue alone: what it posts after each push and completion, with which wait, and
// when a head ends.

#include "zarnim/zarn_im_storage/zarn_im_retry_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "tests/support/event_log.h"
#include "zarndev/qorv/zarn_redelivery.h"

namespace {

constexpr int kFinal = -2;

// One step of a script: push `push` when set, else complete the head's try with `err`.
struct Step {
  const char* push;
  int err;
  const char* ended;   // the head the completion ended, "" when it stays
  const char* posted;  // "<delay> <item>" the step posted, "" when nothing
};

void RunScript(const std::vector<Step>& script) {
  std::vector<std::string> posted;
  ZarnImRetryQueue<std::string> queue({2000,
                                       500,
                                       {10, 20},
                                       [](int err) { return err == kFinal; },
                                       [&](std::uint32_t delay_ms, const std::string& head) {
                                         posted.push_back(std::to_string(delay_ms) + " " + head);
                                       }});
  for (std::size_t i = 0; i < script.size(); ++i) {
    const Step& step = script[i];
    SCOPED_TRACE("step " + std::to_string(i));
    posted.clear();
    if (step.push != nullptr) {
      queue.push(step.push);
    } else {
      std::string ended;
      queue.complete(step.err, &ended);
      EXPECT_EQ(ended, step.ended);
    }
    EXPECT_EQ(posted, std::string(step.posted).empty() ? std::vector<std::string>{}
                                                       : std::vector<std::string>{step.posted});
  }
  EXPECT_EQ(queue.size(), 0u);
}

TEST(ZarnImRetryQueueTest, PostsOneHeadAtATimeAndRetriesOnItsSchedule) {
  struct Case {
    const char* name;
    std::vector<Step> script;
  };
  const Case kCases[] = {
      {"a push to a busy queue posts nothing; an emptied queue is idle again",
       {{"a", 0, "", "2000 a"},
        {"b", 0, "", ""},
        {nullptr, 0, "a", "500 b"},
        {nullptr, 0, "b", ""},
        {"c", 0, "", "2000 c"},
        {nullptr, 0, "c", ""}}},
      {"a failing head is given up after its last retry; the next one starts at the first wait",
       {{"a", 0, "", "2000 a"},
        {"b", 0, "", ""},
        {nullptr, 5, "", "10 a"},
        {nullptr, 5, "", "20 a"},
        {nullptr, 5, "a", "500 b"},
        {nullptr, 5, "", "10 b"},
        {nullptr, 0, "b", ""}}},
      {"a final failure ends the head at once",
       {{"a", 0, "", "2000 a"}, {nullptr, 5, "", "10 a"}, {nullptr, kFinal, "a", ""}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RunScript(c.script);
  }
}

// A head's work item that cannot be made or posted for lack of memory is posted once memory
// returns, whichever post meets the shortage: the queue never stays busy with nothing that ends
// its step, and goes on as before afterwards.
TEST(ZarnImRetryQueueTest, AHeadThatCannotBePostedIsPostedOnceMemoryReturns) {
  struct Case {
    const char* name;
    std::vector<Step> before;  // run with memory there
    Step short_of_memory;      // its post fails a few times, then succeeds
    const char* ended;         // the head that completing the posted one with 0 ends
  };
  const Case kCases[] = {
      {"the first head's", {}, {"a", 0, "", "2000 a"}, "a"},
      {"a retry's", {{"a", 0, "", "2000 a"}}, {nullptr, 5, "", "10 a"}, "a"},
      {"the next head's",
       {{"a", 0, "", "2000 a"}, {"b", 0, "", ""}},
       {nullptr, 0, "a", "500 b"},
       "b"},
  };
  ASSERT_TRUE(ZarnRedelivery::Start());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    zarn_test::EventLog<std::string> posted;
    std::atomic<int> failures{0};
    ZarnImRetryQueue<std::string> queue(
        {2000, 500, {10, 20}, nullptr, [&](std::uint32_t delay_ms, const std::string& head) {
           if (failures > 0) {
             --failures;
             throw std::bad_alloc();
           }
           posted.Add(std::to_string(delay_ms) + " " + head);
         }});
    const auto run = [&queue](const Step& step) {
      std::string ended;
      if (step.push != nullptr) {
        queue.push(step.push);
      } else {
        queue.complete(step.err, &ended);
      }
      EXPECT_EQ(ended, step.ended);
    };
    for (const Step& step : c.before) run(step);
    posted.Clear();
    failures = 3;
    run(c.short_of_memory);
    EXPECT_TRUE(posted.WaitForSize(1));
    EXPECT_EQ(posted.Events(), std::vector<std::string>{c.short_of_memory.posted});
    std::string ended;
    EXPECT_TRUE(queue.complete(0, &ended));
    EXPECT_EQ(ended, c.ended);
    EXPECT_EQ(queue.size(), 0u);
  }
}

}  // namespace
