#include "zarndev/qorv/block_pool.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/child_end.h"
#include "tests/support/live_allocations.h"
#include "tests/support/wait_ceiling.h"

namespace {

// Each test takes a block size of its own, so that no other test's blocks are in its pool.
template <std::size_t Size>
using Pool = qorv::block_pool<Size>;

constexpr std::size_t kBatch = qorv::block_pool<32>::kBatch;

// Gives back to the heap what the pool of `P` holds, so that a test that counts where its blocks
// go starts from an empty pool also when it runs again in the same program (--gtest_repeat).
// Every thread that used the pool has ended: this thread's cache and the depot hold it all.
template <typename P>
void EmptyPool() {
  for (std::size_t held = P::pooled(); held > 0; --held) ::operator delete(P::allocate());
  ASSERT_EQ(P::pooled(), 0u);
}

template <typename P>
std::vector<void*> AllocateMany(std::size_t count) {
  std::vector<void*> blocks;
  blocks.reserve(count);
  for (std::size_t i = 0; i < count; ++i) blocks.push_back(P::allocate());
  return blocks;
}

// The same into `blocks`, made beforehand, so that the vector's own buffer is not counted among
// the blocks the pool asked of the heap.
template <typename P>
void AllocateInto(std::vector<void*>* blocks, std::size_t count) {
  blocks->clear();
  for (std::size_t i = 0; i < count; ++i) blocks->push_back(P::allocate());
}

template <typename P>
void FreeAll(void* const* blocks, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) P::deallocate(blocks[i]);
}

template <typename P>
void FreeAll(const std::vector<void*>& blocks) {
  FreeAll<P>(blocks.data(), blocks.size());
}

std::size_t CountIn(const std::vector<void*>& blocks, const std::set<void*>& among) {
  return static_cast<std::size_t>(std::count_if(
      blocks.begin(), blocks.end(), [&among](void* block) { return among.count(block) != 0; }));
}

// A thread that runs what it is given and ends only when told, so that a test can look at the
// pool while the thread's cache is still alive.
class Worker {
 public:
  Worker() : thread_([this] { Loop(); }) {}
  ~Worker() { End(); }

  void Run(std::function<void()> work) {
    std::unique_lock<std::mutex> lock(mutex_);
    work_ = std::move(work);
    cond_.notify_all();
    cond_.wait(lock, [this] { return !work_; });
  }
  void End() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = true;
      cond_.notify_all();
    }
    thread_.join();
  }

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      cond_.wait(lock, [this] { return ending_ || work_; });
      if (!work_) return;
      work_();
      work_ = nullptr;
      cond_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable cond_;
  std::function<void()> work_;
  bool ending_ = false;
  std::thread thread_;
};

TEST(BlockPoolTest, AFreedBlockIsReusedWithoutTheHeap) {
  using P = Pool<48>;
  void* first = P::allocate();
  P::deallocate(first);
  const long kept = zarn_test::LiveAllocations();
  for (int round = 0; round < 1000; ++round) {
    void* block = P::allocate();
    ASSERT_EQ(block, first);
    ASSERT_EQ(zarn_test::LiveAllocations(), kept);
    P::deallocate(block);
  }
  // Many blocks at once come back as well: the heap is asked only for those never made before.
  FreeAll<P>(AllocateMany<P>(3 * kBatch));
  std::vector<void*> again(3 * kBatch);
  const long kept_after_burst = zarn_test::LiveAllocations();
  AllocateInto<P>(&again, again.size());
  EXPECT_EQ(zarn_test::LiveAllocations(), kept_after_burst);
  FreeAll<P>(again);
}

// Blocks made on one thread and freed on another reach the making thread again: in batches while
// the freeing thread runs (it keeps a few for itself), and the rest when it ends.
TEST(BlockPoolTest, BlocksFreedOnAnotherThreadComeBack) {
  using P = Pool<64>;
  ASSERT_NO_FATAL_FAILURE(EmptyPool<P>());
  const std::vector<void*> made = AllocateMany<P>(8 * kBatch);
  const std::set<void*> freed(made.begin(), made.end());
  Worker freeing;
  freeing.Run([&made] { FreeAll<P>(made); });

  std::vector<void*> again(8 * kBatch);
  const long before = zarn_test::LiveAllocations();
  AllocateInto<P>(&again, 8 * kBatch);
  const std::size_t back = CountIn(again, freed);
  EXPECT_GE(back, 8 * kBatch - 2 * kBatch);
  // Only what did not come back was asked of the heap.
  EXPECT_EQ(zarn_test::LiveAllocations() - before, static_cast<long>(again.size() - back));

  freeing.End();
  std::vector<void*> rest(8 * kBatch - back);
  const long after_end = zarn_test::LiveAllocations();
  AllocateInto<P>(&rest, rest.size());
  EXPECT_EQ(CountIn(rest, freed), rest.size());
  EXPECT_EQ(zarn_test::LiveAllocations(), after_end);
  FreeAll<P>(again);
  FreeAll<P>(rest);
}

// A thread that ends hands over what it kept, also a block that a thread-local destructor frees
// at its end, before the pool's end of the thread; a block freed after that (a later round of
// the thread-specific keys' destructors) goes back to the heap: nothing is left behind with the
// thread (the leak sanitizer of the asan preset checks this too).
TEST(BlockPoolTest, AThreadThatEndsLeavesNoBlockBehind) {
  using P = Pool<80>;
  ASSERT_NO_FATAL_FAILURE(EmptyPool<P>());
  struct HeldToTheEnd {
    void* block = nullptr;
    ~HeldToTheEnd() {
      if (block != nullptr) P::deallocate(block);
    }
  };
  // Its destructor sets the value again once, so that it runs in the keys' second round, after
  // the pool's, whichever key comes first in a round.
  struct HeldPastTheEnd {
    static void Free(void* value) {
      auto* self = static_cast<HeldPastTheEnd*>(value);
      if (self->rounds++ == 0) {
        pthread_setspecific(self->key, self);
        return;
      }
      P::deallocate(self->block);
    }
    pthread_key_t key{};
    void* block = nullptr;
    int rounds = 0;
  };
  HeldPastTheEnd past;
  ASSERT_EQ(pthread_key_create(&past.key, &HeldPastTheEnd::Free), 0);
  void* held_block = nullptr;
  std::vector<void*> kept(kBatch / 2);
  std::vector<void*> again(kept.size() + 1);
  const long before = zarn_test::LiveAllocations();
  std::thread ending([&kept, &past, &held_block] {
    static thread_local HeldToTheEnd held;
    held.block = held_block = P::allocate();
    past.block = P::allocate();
    pthread_setspecific(past.key, &past);
    AllocateInto<P>(&kept, kept.size());
    FreeAll<P>(kept);
  });
  ending.join();
  pthread_key_delete(past.key);
  EXPECT_EQ(past.rounds, 2);
  // The thread's cache, with the thread-local's block, is back in the pool and the late block
  // went back to the heap.
  EXPECT_EQ(zarn_test::LiveAllocations() - before, static_cast<long>(kept.size() + 1));
  AllocateInto<P>(&again, again.size());
  EXPECT_EQ(zarn_test::LiveAllocations() - before, static_cast<long>(kept.size() + 1));
  std::set<void*> expected(kept.begin(), kept.end());
  expected.insert(held_block);
  EXPECT_EQ(std::set<void*>(again.begin(), again.end()), expected);
  FreeAll<P>(again);
}

// A burst freed on a thread is not all kept: the pool holds a bounded number of blocks.
TEST(BlockPoolTest, ABurstLeavesNoMoreThanTheDepotKeeps) {
  using P = Pool<96>;
  constexpr std::size_t kBurst = 10 * qorv::block_pool<96>::kDepotBatches * kBatch;
  const long before = zarn_test::LiveAllocations();
  std::thread burst([] { FreeAll<P>(AllocateMany<P>(kBurst)); });
  burst.join();
  EXPECT_LE(zarn_test::LiveAllocations() - before,
            static_cast<long>((qorv::block_pool<96>::kDepotBatches) * kBatch));
}

// What the pools hold is told apart from what is in use wherever the blocks are: in the cache of
// the thread that freed them, in the depot, back with the thread that takes them again, and after
// the freeing thread ended. A leak check over the whole process subtracts it.
TEST(BlockPoolTest, ThePooledCountIsWhatTheHeapHoldsBeyondTheBlocksInUse) {
  using P = Pool<112>;
  constexpr std::size_t kMade = 8 * kBatch;
  constexpr std::size_t kFirst = 3 * kBatch + 5;
  constexpr std::size_t kTaken = 2 * kBatch;
  std::vector<void*> made(kMade);
  std::vector<void*> again(kTaken);
  // Both threads have begun to cache (which registers the end of the thread) before the count.
  Worker freeing;
  freeing.Run([] { P::deallocate(P::allocate()); });
  P::deallocate(P::allocate());
  AllocateInto<P>(&made, kMade);
  const std::size_t pooled = P::pooled();
  const long before = zarn_test::LiveAllocations() - static_cast<long>(qorv::pooled_blocks());
  // Blocks in use beyond those `made` holds, counted from the heap and the pools.
  const auto in_use = [before] {
    return zarn_test::LiveAllocations() - static_cast<long>(qorv::pooled_blocks()) - before;
  };

  freeing.Run([&made] { FreeAll<P>(made.data(), kFirst); });
  EXPECT_EQ(P::pooled(), pooled + kFirst);
  EXPECT_EQ(in_use(), -static_cast<long>(kFirst));
  AllocateInto<P>(&again, kTaken);
  EXPECT_EQ(P::pooled(), pooled + kFirst - kTaken);
  EXPECT_EQ(in_use(), static_cast<long>(kTaken) - static_cast<long>(kFirst));
  freeing.Run([&made] { FreeAll<P>(made.data() + kFirst, kMade - kFirst); });
  EXPECT_EQ(P::pooled(), pooled + kMade - kTaken);
  EXPECT_EQ(in_use(), static_cast<long>(kTaken) - static_cast<long>(kMade));
  // The thread's cache goes to the depot: still pooled, no longer with the thread.
  freeing.End();
  EXPECT_EQ(P::pooled(), pooled + kMade - kTaken);
  FreeAll<P>(again);
  EXPECT_EQ(P::pooled(), pooled + kMade);
}

// A child of fork() has only the thread that forked, and still takes the depot's lock: at its own
// hand-overs, and at its exit, when the pool closes. Another thread handing batches over and
// taking them back may hold that lock at the fork, many times over: the child finds it free.
TEST(BlockPoolTest, AChildOfForkFindsTheDepotFree) {
  using P = Pool<176>;
  constexpr int kForks = 150;
  struct Churn {
    ~Churn() {
      stop.store(true);
      thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
  } churn;
  churn.thread = std::thread([&churn] {
    void* blocks[3 * kBatch];
    while (!churn.stop.load()) {
      for (void*& block : blocks) block = P::allocate();
      FreeAll<P>(blocks, 3 * kBatch);
    }
  });
  for (int round = 0; round < kForks; ++round) {
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    // Takes the depot's lock and nothing else: no allocation, which might meet a lock of the
    // allocator's that the other thread held instead.
    if (child == 0) {
      static_cast<void>(P::pooled());
      ::_exit(0);
    }
    const zarn_test::ChildEnd end = zarn_test::WaitForChild(child, zarn_test::kWaitCeiling);
    ASSERT_TRUE(end.ended) << "the child of fork " << round << " hung; its stacks:\n" << end.stacks;
    ASSERT_TRUE(WIFEXITED(end.status) && WEXITSTATUS(end.status) == 0);
  }
}

// What the child of the test below checks at its exit, after the pools closed.
Worker* ending_late = nullptr;
long before_exit = 0;

void EndTheWorkerAndCount() {
  ending_late->End();
  std::_Exit(zarn_test::LiveAllocations() <= before_exit ? 0 : 1);
}

// The program's code stays loaded: a thread that ends while it exits, after its pools closed (one
// that a stop did not wait for), still gives back what it cached. The sanitizers' leak check
// runs after that, and the blocks of a thread then gone would be lost to it.
TEST(BlockPoolTest, AThreadEndingAtExitAfterThePoolClosedGivesItsBlocksBack) {
  using P = Pool<144>;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Registered before the pool's first use, so that it runs after the pool's close.
    if (std::atexit(&EndTheWorkerAndCount) != 0) std::_Exit(2);
    ending_late = new Worker;
    std::vector<void*> blocks;
    blocks.reserve(kBatch + 5);
    before_exit = zarn_test::LiveAllocations();
    // The worker's cache keeps them: a full batch and a few.
    ending_late->Run([&blocks] {
      AllocateInto<P>(&blocks, kBatch + 5);
      FreeAll<P>(blocks);
    });
    std::exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the blocks the thread cached were lost at its end";
}

// A shared object with a pool of its own, as libzarn.so has, frees every block it kept when it is
// unloaded.
TEST(BlockPoolTest, UnloadingASharedObjectFreesWhatItsPoolKept) {
  const long before = zarn_test::LiveAllocations();
  void* module = dlopen(ZARN_POOL_MODULE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  auto run = reinterpret_cast<void (*)(int)>(dlsym(module, "zarn_pool_module_run"));
  ASSERT_NE(run, nullptr) << dlerror();
  // Its pools stop hearing of thread ends when it goes; the program's never need to.
  EXPECT_FALSE(qorv::detail::in_program(reinterpret_cast<const void*>(run)));
  EXPECT_TRUE(qorv::detail::in_program(reinterpret_cast<const void*>(&EndTheWorkerAndCount)));
  run(1000);
  // The pool kept blocks of the promises the module's threads dropped.
  EXPECT_GT(zarn_test::LiveAllocations(), before);
  ASSERT_EQ(dlclose(module), 0);
  EXPECT_EQ(dlopen(ZARN_POOL_MODULE, RTLD_NOW | RTLD_NOLOAD), nullptr);
  EXPECT_EQ(zarn_test::LiveAllocations(), before);
}

}  // namespace
