#include "zarnim/zarn_im_logic/im_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/capture_appender.h"
#include "tests/support/wait_ceiling.h"

namespace {

class ImManagerTest : public ::testing::Test {
 protected:
  void TearDown() override { ImManager::Instance()->Uninit(); }

  static ImManager* manager() { return ImManager::Instance(); }
};

// True when `exec` still runs what is posted to it: a task that a stopped looper drops breaks
// its promise instead.
bool Runs(qorv::executor* exec) {
  auto task = std::make_shared<std::packaged_task<void()>>([] {});
  std::future<void> ran = task->get_future();
  exec->post([task] { (*task)(); });
  task.reset();
  if (ran.wait_for(zarn_test::kWaitCeiling) != std::future_status::ready) return false;
  try {
    ran.get();
    return true;
  } catch (const std::future_error&) {
    return false;
  }
}

std::size_t NewLooperLines(const zarn_test::CaptureAppender& capture) {
  std::size_t n = 0;
  for (const std::string& m : capture.messages()) n += m.find("new looper") != std::string::npos;
  return n;
}

TEST_F(ImManagerTest, InitStartsBothLoopersOnceAndKeepsThem) {
  manager()->Init();
  qorv::executor* request = manager()->im_executor();
  qorv::executor* dispatch = manager()->dispatch_executor();
  ASSERT_NE(request, nullptr);
  ASSERT_NE(dispatch, nullptr);
  EXPECT_NE(request, dispatch);
  manager()->Init();
  EXPECT_EQ(manager()->im_executor(), request);
  EXPECT_EQ(manager()->dispatch_executor(), dispatch);
  EXPECT_EQ(get_im_executor(), request);
  EXPECT_TRUE(Runs(request));
  EXPECT_TRUE(Runs(dispatch));
}

TEST_F(ImManagerTest, GetImExecutorStartsBothLoopersAndUninitForgetsThem) {
  qorv::executor* first = get_im_executor();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(manager()->im_executor(), first);
  qorv::executor* dispatch = manager()->dispatch_executor();
  ASSERT_NE(dispatch, nullptr);
  manager()->Uninit();
  EXPECT_EQ(manager()->im_executor(), nullptr);
  EXPECT_EQ(manager()->dispatch_executor(), nullptr);
  EXPECT_FALSE(Runs(first));
  EXPECT_FALSE(Runs(dispatch));
  qorv::executor* second = get_im_executor();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_TRUE(Runs(second));
}

TEST_F(ImManagerTest, UninitWithoutLoopersOnlyTracesItself) {
  zarn_test::CaptureAppender capture;
  manager()->Uninit();
  const auto lines = capture.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.function, "Uninit") << l.message;
    EXPECT_EQ(l.tag, "vexo");
    EXPECT_NE(l.file.find("zarn_im_logic/im_manager"), std::string::npos) << l.file;
  }
}

// A looper's start is the manager's own line, written by its `Init` in its source file, whichever
// operation asks for the loopers.
TEST_F(ImManagerTest, NewLooperLinesAreTheManagersInit) {
  struct Case {
    const char* name;
    std::function<void()> start;
    std::function<void()> end;
  };
  const Case cases[] = {
      {"Init", [] { manager()->Init(); }, [] {}},
      {"an instance's start", [] { manager()->InitInstance(); },
       [] { manager()->UninitInstance(); }},
      {"get_im_executor", [] { get_im_executor(); }, [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager()->Uninit();
    zarn_test::CaptureAppender capture(1);
    c.start();
    const auto lines = capture.linesContaining("new looper");
    EXPECT_EQ(lines.size(), 2u);
    for (const auto& l : lines) {
      EXPECT_EQ(l.function, "Init");
      EXPECT_EQ(l.tag, "vexo");
      EXPECT_NE(l.file.find("zarn_im_logic/im_manager."), std::string::npos) << l.file;
    }
    c.end();
  }
}

// The loopers outlive the last instance, idle, and serve the next: stopping and restarting the
// IM half starts no new pair, since a stopped looper need never be freed.
TEST_F(ImManagerTest, LoopersOutliveTheLastInstanceAndServeTheNext) {
  zarn_test::CaptureAppender capture(1);
  manager()->InitInstance();
  manager()->InitInstance();
  qorv::executor* request = manager()->im_executor();
  qorv::executor* dispatch = manager()->dispatch_executor();
  manager()->UninitInstance();
  EXPECT_EQ(manager()->im_executor(), request);
  EXPECT_TRUE(Runs(request));
  manager()->UninitInstance();
  EXPECT_EQ(manager()->im_executor(), request);
  EXPECT_EQ(manager()->dispatch_executor(), dispatch);
  EXPECT_TRUE(Runs(request));
  EXPECT_TRUE(Runs(dispatch));
  manager()->UninitInstance();  // one too many: nothing changes
  manager()->InitInstance();
  EXPECT_EQ(manager()->im_executor(), request);
  EXPECT_EQ(manager()->dispatch_executor(), dispatch);
  manager()->UninitInstance();
  EXPECT_EQ(NewLooperLines(capture), 2u);
}

// Two application ids start and stop on two threads, many times over. Every instance must hold
// running loopers for as long as it lives, and one pair serves them all.
TEST_F(ImManagerTest, TwoInstancesOnTwoThreadsNeverHoldStoppedLoopers) {
  constexpr int kRounds = 200;
  zarn_test::CaptureAppender capture(1);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto run = [&] {
    start.wait();
    int failures = 0;
    for (int i = 0; i < kRounds; ++i) {
      manager()->InitInstance();
      qorv::executor* request = manager()->im_executor();
      qorv::executor* dispatch = manager()->dispatch_executor();
      if (request == nullptr || dispatch == nullptr || !Runs(request) || !Runs(dispatch)) {
        ++failures;
      }
      manager()->UninitInstance();
    }
    return failures;
  };
  auto a = std::async(std::launch::async, run);
  auto b = std::async(std::launch::async, run);
  go.set_value();
  EXPECT_EQ(a.get(), 0);
  EXPECT_EQ(b.get(), 0);
  // One pair served every round of both threads and is still there.
  EXPECT_NE(manager()->im_executor(), nullptr);
  EXPECT_NE(manager()->dispatch_executor(), nullptr);
  EXPECT_EQ(NewLooperLines(capture), 2u);
}

TEST_F(ImManagerTest, TwoInstancesStartedTogetherShareOnePair) {
  zarn_test::CaptureAppender capture(1);
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto init = [&] {
    start.wait();
    manager()->InitInstance();
    return manager()->im_executor();
  };
  auto a = std::async(std::launch::async, init);
  auto b = std::async(std::launch::async, init);
  go.set_value();
  qorv::executor* ea = a.get();
  EXPECT_EQ(ea, b.get());
  EXPECT_EQ(NewLooperLines(capture), 2u);
  auto uninit = [&] {
    start.wait();
    manager()->UninitInstance();
  };
  auto c = std::async(std::launch::async, uninit);
  auto d = std::async(std::launch::async, uninit);
  c.get();
  d.get();
  EXPECT_EQ(manager()->im_executor(), ea);
  EXPECT_EQ(NewLooperLines(capture), 2u);
}

// Work still running on a looper while `Uninit` stops it asks for the request executor: it gets
// the one being stopped, and no new loopers outlive the `Uninit`.
TEST_F(ImManagerTest, GetImExecutorOnALooperDuringUninitStartsNothing) {
  struct Case {
    const char* name;
    bool on_request_looper;
  };
  const Case cases[] = {{"request looper", true}, {"dispatch looper", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    manager()->Init();
    qorv::executor* request = manager()->im_executor();
    qorv::executor* on = c.on_request_looper ? request : manager()->dispatch_executor();
    std::promise<qorv::executor*> asked;
    std::future<qorv::executor*> answer = asked.get_future();
    std::promise<void> running;
    on->post([&asked, &running] {
      running.set_value();
      // Waits until the stop has begun, then asks as a request entry would.
      const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
      while (ImManager::Instance()->im_executor() != nullptr &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
      }
      asked.set_value(get_im_executor());
    });
    running.get_future().wait();  // a queued item would be dropped unrun
    manager()->Uninit();
    ASSERT_EQ(answer.wait_for(zarn_test::kWaitCeiling), std::future_status::ready);
    EXPECT_EQ(answer.get(), request);
    EXPECT_EQ(manager()->im_executor(), nullptr);
    EXPECT_EQ(manager()->dispatch_executor(), nullptr);
  }
}

}  // namespace
