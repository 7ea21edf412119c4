// A thread's first use of a block pool when memory runs short. The thread's end must be told to
// the pool, and telling it may allocate: the C library ends the process when a C++ thread-local
// destructor cannot be registered, so the pool must not need one.

#include <gtest/gtest.h>
#include <pthread.h>

#include <new>
#include <thread>

#include "tests/support/child_point.h"
#include "tests/support/sys_fault.h"
#include "zarndev/qorv/block_pool.h"

namespace {

using zarn_test::SysCall;
using zarn_test::SysFault;

using Pool = qorv::block_pool<64>;

// Keys made before the pool's, so that the value of the pool's key needs a block of its own
// (the first keys' values live in the thread itself).
constexpr int kKeysBefore = 40;

// Each point in a child, whose threads meet the pool for the first time: a new thread takes a
// block from the pool and gives it back with its k-th allocation failing, then once more with
// memory, and the pool must hand the same block back.
TEST(BlockPoolAllocTest, AThreadWhoseFirstUseRunsOutOfMemoryGoesOnAndCachesLater) {
  for (unsigned long k = 1; k < 100; ++k) {
    const zarn_test::ChildPoint end = zarn_test::RunPointInChild([k](bool* reached) {
      pthread_key_t keys[kKeysBefore];
      for (pthread_key_t& key : keys) {
        if (pthread_key_create(&key, nullptr) != 0) return false;
      }
      bool whole = false;
      std::thread first([k, reached, &whole] {
        SysFault::Arm(SysCall::kAlloc, k, /*persistent=*/false);
        {
          const zarn_test::LibraryCalls library;
          try {
            Pool::deallocate(Pool::allocate());
          } catch (const std::bad_alloc&) {
            // The pool, like operator new, may say that it has no block.
          }
        }
        *reached = SysFault::Met();
        SysFault::Disarm();
        void* block = Pool::allocate();
        Pool::deallocate(block);
        whole = Pool::allocate() == block;
        Pool::deallocate(block);
      });
      first.join();
      return whole;
    });
    if (!end.met()) break;
    EXPECT_TRUE(end.whole()) << "allocation " << k << ": "
                             << (WIFSIGNALED(end.status) ? "the process ended"
                                                         : "the pool did not cache afterwards");
  }
}

}  // namespace
