#include "zarndev/qorv/singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait_ceiling.h"

namespace {

constexpr int kThreads = 8;

// Threads that have reached their `instance()` call.
std::atomic<int> g_arrived{0};
std::atomic<int> g_constructed{0};

// Its constructor holds creation open until every thread is at `instance()`, so that the
// threads really race for the first call.
struct Contended {
  Contended() {
    ++g_constructed;
    const auto deadline = std::chrono::steady_clock::now() + zarn_test::kWaitCeiling;
    while (g_arrived.load() < kThreads && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  }
};

TEST(SingletonTest, ConcurrentFirstUseCreatesOneInstance) {
  std::vector<Contended*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&seen, i] {
      ++g_arrived;
      seen[i] = qorv::singleton<Contended>::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(g_constructed.load(), 1);
  ASSERT_NE(seen[0], nullptr);
  for (Contended* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(qorv::singleton<Contended>::instance(), seen[0]);
  EXPECT_EQ(g_constructed.load(), 1);
}

std::atomic<int> g_attempts{0};

struct FailsFirst {
  FailsFirst() {
    if (++g_attempts == 1) throw std::runtime_error("first construction fails");
  }
};

TEST(SingletonTest, ThrowingConstructorLeavesItEmptyForTheNextCall) {
  // An earlier run in this program (--gtest_repeat) made the instance: the run starts without it.
  qorv::singleton<FailsFirst>::release();
  g_attempts = 0;
  EXPECT_THROW(qorv::singleton<FailsFirst>::instance(), std::runtime_error);
  FailsFirst* created = qorv::singleton<FailsFirst>::instance();
  EXPECT_NE(created, nullptr);
  EXPECT_EQ(g_attempts.load(), 2);
}

// Where the destructor of `ExitCounted` appends one line per destruction.
std::string g_release_log;

struct ExitCounted {
  ~ExitCounted() {
    if (std::FILE* f = std::fopen(g_release_log.c_str(), "a")) {
      std::fputs("released\n", f);
      std::fclose(f);
    }
  }
  std::vector<int> values = std::vector<int>(16, 1);
};

// What a thread that uses the instance across the exit last read from it.
std::atomic<int> g_exit_sums{0};

// Runs `body` in a child process that then exits normally, and returns what the instances'
// destructors logged by then.
template <class Body>
std::string ReleasesAtExit(Body body) {
  zarn_test::TempDir dir;
  g_release_log = dir.file("release.log");
  EXPECT_EXIT(
      {
        body();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  return zarn_test::ReadFile(g_release_log);
}

TEST(SingletonTest, ProcessExitLeavesTheInstanceToTheThreadsStillUsingIt) {
  EXPECT_EQ(ReleasesAtExit([] {
              ExitCounted* first = qorv::singleton<ExitCounted>::instance();
              if (qorv::singleton<ExitCounted>::instance() != first) std::abort();
              // Uses the instance until the process has ended, as a looper thread may.
              std::thread([] {
                while (true) {
                  int sum = 0;
                  for (int v : qorv::singleton<ExitCounted>::instance()->values) sum += v;
                  g_exit_sums.store(sum);
                }
              }).detach();
              while (g_exit_sums.load() == 0) std::this_thread::yield();
            }),
            "");
  // Only an explicit release destroys it.
  EXPECT_EQ(ReleasesAtExit([] {
              qorv::singleton<ExitCounted>::instance();
              qorv::singleton<ExitCounted>::release();
              qorv::singleton<ExitCounted>::instance();
            }),
            "released\n");
}

}  // namespace
