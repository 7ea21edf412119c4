#include "zarndev/qorv/zarn_mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "zarndev/qorv/zarn_lock.h"

namespace {

struct Plain {
  using Mutex = ZarnMutex;
  using Condition = std::condition_variable;
};
struct Recursive {
  using Mutex = ZarnRecursiveMutex;
  using Condition = std::condition_variable_any;
};

template <typename Kind>
class ZarnMutexAwaitTest : public ::testing::Test {};
using Kinds = ::testing::Types<Plain, Recursive>;
TYPED_TEST_SUITE(ZarnMutexAwaitTest, Kinds);

// A function called with the lock held waits through `Await`: another thread takes the mutex
// meanwhile, the waiter has it again when the wait returns, and the caller's lock lets go of it
// once at its end.
TYPED_TEST(ZarnMutexAwaitTest, LetsGoDuringTheWaitAndHandsTheMutexBackToTheCallersLock) {
  typename TypeParam::Mutex mutex;
  typename TypeParam::Condition cv;
  bool set = false;
  std::thread setter;
  {
    ZarnLock lock(mutex);
    // Can take the mutex only while the waiter is inside the wait.
    setter = std::thread([&] {
      ZarnLock inner(mutex);
      set = true;
      cv.notify_all();
    });
    mutex.Await(cv, [&] { return set; });
    bool taken_elsewhere = true;
    std::thread probe([&] {
      taken_elsewhere = mutex.TryLock();
      if (taken_elsewhere) mutex.Unlock();
    });
    probe.join();
    EXPECT_FALSE(taken_elsewhere);
  }
  setter.join();
  ASSERT_TRUE(mutex.TryLock());
  mutex.Unlock();
}

}  // namespace
