// A thread's first use of a block pool when memory runs short. The thread's end must be told to
// the pool, and telling it may allocate: the C library ends the process when a C++ thread-local
// destructor cannot be registered, so the pool must not need one. Each point runs in a child of
// its own, whose threads meet the pool for the first time.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <new>
#include <thread>

#include "tests/support/sys_fault.h"
#include "zarndev/qorv/block_pool.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

using Pool = qorv::block_pool<64>;

// Keys made before the pool's, so that the value of the pool's key needs a block of its own
// (the first keys' values live in the thread itself).
constexpr int kKeysBefore = 40;

// In a child: a new thread takes a block from the pool and gives it back with its k-th
// allocation failing, then once more with memory; its exit status says whether the fault was met
// and the blocks came and went.
int FirstUseWithoutMemory(unsigned long k, bool* met) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    pthread_key_t keys[kKeysBefore];
    for (pthread_key_t& key : keys) {
      if (pthread_key_create(&key, nullptr) != 0) ::_exit(4);
    }
    bool reached = false;
    bool whole = false;
    std::thread first([k, &reached, &whole] {
      SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
      {
        const zarn_test::LibraryCalls library;
        try {
          Pool::deallocate(Pool::allocate());
        } catch (const std::bad_alloc&) {
          // The pool, like operator new, may say that it has no block.
        }
      }
      reached = SysFault::Met();
      SysFault::Disarm();
      void* block = Pool::allocate();
      Pool::deallocate(block);
      whole = Pool::allocate() == block;
      Pool::deallocate(block);
    });
    first.join();
    ::_exit(whole ? (reached ? 0 : 3) : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  *met = WIFEXITED(status) && WEXITSTATUS(status) != 3;
  return status;
}

TEST(BlockPoolAllocTest, AThreadWhoseFirstUseRunsOutOfMemoryGoesOnAndCachesLater) {
  if (!zarn_test::SysFaultAvailable(SysCall::kAlloc)) GTEST_SKIP() << "the sanitizer owns malloc";
  for (unsigned long k = 1; k < 100; ++k) {
    bool met = false;
    const int status = FirstUseWithoutMemory(k, &met);
    if (!met && WIFEXITED(status)) break;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "allocation " << k << ": "
        << (WIFSIGNALED(status) ? "the process ended" : "the pool did not cache afterwards");
  }
}

}  // namespace
