#ifndef ZARNDEV_QORV_BLOCK_POOL_H_
#define ZARNDEV_QORV_BLOCK_POOL_H_

#include <link.h>
#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// GCC tells of AddressSanitizer with __SANITIZE_ADDRESS__, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define QORV_BLOCK_POOL_POISONS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QORV_BLOCK_POOL_POISONS 1
#endif
#endif
#if defined(QORV_BLOCK_POOL_POISONS)
#include <sanitizer/asan_interface.h>
#endif

namespace qorv {

namespace detail {

// A pool that has been used, listed for `pooled_blocks`.
struct listed_pool {
  std::size_t (*pooled)();
  listed_pool* next;
};
inline std::atomic<listed_pool*> listed_pools{nullptr};

// Whether the code of this object stays mapped until the process ends (`pools_stay_loaded`).
inline std::atomic<bool> object_stays{false};

// Whether `code` lies in the program itself, whose code always stays: the first object the loader
// lists.
inline bool in_program(const void* code) noexcept {
  struct search {
    std::uintptr_t at;
    bool found;
  } wanted{reinterpret_cast<std::uintptr_t>(code), false};
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) -> int {
        search& wanted = *static_cast<search*>(data);
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
          if (segment.p_type == PT_LOAD && wanted.at >= start &&
              wanted.at - start < segment.p_memsz) {
            wanted.found = true;
          }
        }
        return 1;
      },
      &wanted);
  return wanted.found;
}

}  // namespace detail

// Tells the pools of the shared object whose code calls it, once it can no longer be unloaded,
// that this code stays mapped until the process ends, as the program's always does. The pools close
// when the object's static objects are destroyed, at exit or at an unload; at an unload they must
// stop hearing of thread ends, whose code would be gone, and a thread that ends after that takes
// its cached blocks with it. Once told, they go on hearing of them: a thread still ending while the
// program exits (one that a stop did not wait for) gives its blocks back to the heap. Any thread.
inline void pools_stay_loaded() noexcept {
  detail::object_stays.store(true, std::memory_order_release);
}

// The blocks that every pool of this program (or of the shared object whose code calls it) holds
// at this moment, unused: what the heap counts as live beyond the objects in use. Any thread.
inline std::size_t pooled_blocks() {
  std::size_t blocks = 0;
  for (const detail::listed_pool* pool = detail::listed_pools.load(std::memory_order_acquire);
       pool != nullptr; pool = pool->next) {
    blocks += pool->pooled();
  }
  return blocks;
}

// Blocks of `Size` bytes for objects made and freed at a high rate, often on two threads: a
// promise state is made where a request starts and freed on the looper that ran its last step.
// Each thread keeps the blocks it frees in a cache of its own and reuses them without a lock; a
// thread that frees more than it makes hands the surplus to a shared depot in batches, one lock
// per batch, and a thread that makes more than it frees takes its blocks from there. Every block
// is an allocation of its own from `operator new` and may always go back there: a thread's cache
// goes to the depot when the thread ends, and the depot frees what it holds when the program
// exits or the shared object holding this pool is unloaded; what is freed after that goes
// straight back to `operator delete`, and so does the cache of a thread that ends after that,
// where the code stays (the program's, or as `pools_stay_loaded` says). A thread that cannot be
// told of its end (no memory for that) does not cache: its blocks come from `operator new` and go
// back to `operator delete`. Each shared object (and the program) has a pool of its own, and a
// block goes back to the pool it came from as long as the code that frees it is that of its own
// object (a shared pointer's control block does that through its virtual destroy). Any thread.
template <std::size_t Size>
class block_pool {
 public:
  // Blocks handed between a thread's cache and the depot at a time; a cache keeps at most two
  // such batches.
  static constexpr std::size_t kBatch = 32;
  // Beyond this many batches in the depot, a batch handed over goes back to `operator delete`:
  // a burst does not leave its peak behind for the rest of the program.
  static constexpr std::size_t kDepotBatches = 64;

  block_pool() = delete;

  // A block of `Size` bytes, aligned as `operator new` aligns.
  static void* allocate() {
    thread_cache& own = cache_;
    if (own.loaded == nullptr && !reload(own)) return ::operator new(Size);
    free_block* block = own.loaded;
    own.loaded = block->next;
    --own.count;
    own.note_held();
    unpoison(block);
    return block;
  }

  // `block` came from `allocate` of this pool, on any thread.
  static void deallocate(void* block) noexcept {
    thread_cache& own = cache_;
    if (own.state != thread_state::caching && !start_caching(own)) {
      ::operator delete(block);
      return;
    }
    if (own.count == kBatch) hand_over(own);
    own.loaded = ::new (block) free_block{own.loaded, nullptr, 0};
    poison(own.loaded);
    ++own.count;
    own.note_held();
  }

  // The blocks the pool holds at this moment, in every thread's cache and in the depot: blocks
  // that `operator new` handed out and that no object uses. A count taken while other threads
  // make or free blocks is only close. Any thread.
  static std::size_t pooled() {
    ZarnLock lock(depot_.mutex);
    std::size_t blocks = depot_.blocks;
    for (const thread_cache* cache = depot_.caches; cache != nullptr; cache = cache->next_cache) {
      blocks += cache->held.load(std::memory_order_relaxed);
    }
    return blocks;
  }

 private:
  // A block while the pool holds it: the next block of its list and, in the first block of a
  // batch in the depot, the next batch and the number of blocks in this one.
  struct free_block {
    free_block* next;
    free_block* next_batch;
    std::size_t count;
  };
  static_assert(Size >= sizeof(free_block), "a block holds its list links while it is free");

  enum class thread_state : unsigned char { unused, caching, ended };

  // The blocks one thread may reuse without a lock: the list it takes from and frees to, and
  // a full batch beside it, so that a thread whose makes and frees alternate around a batch's
  // edge does not go to the depot at every turn. Constant-initialised and trivially
  // destructible, so that reaching it costs no initialisation check; `end_thread` empties it.
  struct thread_cache {
    // Written by its own thread only, so a plain store keeps `held` for `pooled` to read.
    void note_held() {
      held.store(count + (full != nullptr ? kBatch : 0), std::memory_order_relaxed);
    }

    free_block* loaded = nullptr;
    std::size_t count = 0;  // of `loaded`, at most kBatch
    free_block* full = nullptr;
    thread_state state = thread_state::unused;
    std::atomic<std::size_t> held{0};
    // The caches that `pooled` counts.
    thread_cache* next_cache ZARN_GUARDED_BY(depot_.mutex) = nullptr;
    thread_cache* previous_cache ZARN_GUARDED_BY(depot_.mutex) = nullptr;
  };

  // The batches that threads handed over. Never destroyed, so that a thread still running while
  // the program exits may use it: `pool_life` frees what it holds and marks it closed.
  struct depot {
    ZarnMutex mutex;
    free_block* batches ZARN_GUARDED_BY(mutex) = nullptr;
    std::size_t count ZARN_GUARDED_BY(mutex) = 0;
    std::size_t blocks ZARN_GUARDED_BY(mutex) = 0;  // in `batches`
    bool closed ZARN_GUARDED_BY(mutex) = false;
    thread_cache* caches ZARN_GUARDED_BY(mutex) = nullptr;  // of the threads that cache
  };
  static_assert(std::is_trivially_destructible<depot>::value, "the depot outlives its closer");

  // Hands the thread's cache to the depot when the thread ends: the destructor of the pool's
  // thread-specific key, whose value is the thread's cache. Not a C++ thread-local destructor,
  // whose registration allocates and ends the process when it cannot. Also called for the
  // thread that closes the depot, which no key destructor reaches at exit.
  static void end_thread(void* cache) noexcept {
    thread_cache& own = *static_cast<thread_cache*>(cache);
    own.state = thread_state::ended;
    {
      ZarnLock lock(depot_.mutex);
      (own.previous_cache != nullptr ? own.previous_cache->next_cache : depot_.caches) =
          own.next_cache;
      if (own.next_cache != nullptr) own.next_cache->previous_cache = own.previous_cache;
    }
    if (own.loaded != nullptr) {
      own.loaded->count = own.count;
      put(own.loaded);
    }
    if (own.full != nullptr) put(own.full);
    own.loaded = nullptr;
    own.count = 0;
    own.full = nullptr;
  }

  // Made on the first use of the pool: the key that tells each caching thread's end, and the
  // depot's close when the program exits or the shared object is unloaded. Unless the code
  // stays, the key goes first, under the depot's lock: no thread's end calls into an object that
  // is gone, nor starts caching with a key that another part of the program may have been given
  // since. Where it stays, the key does too, and a thread ending after the close frees its cache.
  struct pool_life {
    pool_life() noexcept {
      keyed = pthread_key_create(&key, &end_thread) == 0;
      in_program = detail::in_program(reinterpret_cast<const void*>(&end_thread));
      // A child of fork() has only the thread that forked: another one handing over or taking a
      // batch at the fork would leave the depot's lock held for ever, and the child still takes
      // it (its own hand-overs, the close at its exit). Held across the fork, as the C library
      // holds its allocator's locks, it is whole and free on both sides. Without memory for the
      // handlers the child is not helped, and nothing else changes.
      static_cast<void>(pthread_atfork(&lock_for_fork, &unlock_after_fork, &unlock_after_fork));
    }
    ~pool_life() {
      thread_cache& own = cache_;
      if (own.state == thread_state::caching) end_thread(&own);
      free_block* batches = nullptr;
      {
        ZarnLock lock(depot_.mutex);
        if (keyed && !in_program && !detail::object_stays.load(std::memory_order_acquire)) {
          pthread_key_delete(key);
        }
        depot_.closed = true;
        batches = depot_.batches;
        depot_.batches = nullptr;
        depot_.count = 0;
        depot_.blocks = 0;
      }
      while (batches != nullptr) {
        free_block* next = batches->next_batch;
        release(batches);
        batches = next;
      }
    }
    pthread_key_t key{};
    bool keyed = false;
    bool in_program = false;
  };

  static void lock_for_fork() noexcept ZARN_ACQUIRE(depot_.mutex) { depot_.mutex.Lock(); }
  static void unlock_after_fork() noexcept ZARN_RELEASE(depot_.mutex) { depot_.mutex.Unlock(); }

  // The first use on this thread: from here on its cache is handed over when it ends. False once
  // the thread's end has begun (a later destructor frees a block), once the depot is closed, or
  // when the thread's end cannot be told to the pool (no memory for the key's value): the caller
  // goes to `operator new` or `operator delete` instead.
  static bool start_caching(thread_cache& own) noexcept {
    if (own.state == thread_state::ended) return false;
    // Made on the first use of the pool: a static object made before that outlives it, and what
    // that object frees in its destructor goes straight to `operator delete`.
    static pool_life life;
    if (!life.keyed) return false;
    static const bool listed = list();
    static_cast<void>(listed);
    ZarnLock lock(depot_.mutex);
    if (depot_.closed || pthread_setspecific(life.key, &own) != 0) return false;
    own.state = thread_state::caching;
    own.next_cache = depot_.caches;
    if (own.next_cache != nullptr) own.next_cache->previous_cache = &own;
    depot_.caches = &own;
    return true;
  }

  static bool list() noexcept {
    static detail::listed_pool entry{&pooled, nullptr};
    entry.next = detail::listed_pools.load(std::memory_order_relaxed);
    while (!detail::listed_pools.compare_exchange_weak(
        entry.next, &entry, std::memory_order_release, std::memory_order_relaxed)) {
    }
    return true;
  }

  // The list to take from is empty: the full batch takes its place, else one from the depot.
  static bool reload(thread_cache& own) noexcept {
    free_block* batch = own.full;
    if (batch != nullptr) {
      own.full = nullptr;
    } else {
      if (own.state != thread_state::caching && !start_caching(own)) return false;
      batch = take();
      if (batch == nullptr) return false;
    }
    own.loaded = batch;
    own.count = batch->count;
    own.note_held();
    return true;
  }

  // The list to free to is full: it becomes the full batch, and the one there goes to the depot.
  static void hand_over(thread_cache& own) noexcept {
    if (own.full != nullptr) put(own.full);
    own.loaded->count = kBatch;
    own.full = own.loaded;
    own.loaded = nullptr;
    own.count = 0;
    own.note_held();
  }

  static void put(free_block* batch) noexcept {
    {
      ZarnLock lock(depot_.mutex);
      if (!depot_.closed && depot_.count < kDepotBatches) {
        batch->next_batch = depot_.batches;
        depot_.batches = batch;
        ++depot_.count;
        depot_.blocks += batch->count;
        return;
      }
    }
    release(batch);
  }

  static free_block* take() noexcept {
    ZarnLock lock(depot_.mutex);
    free_block* batch = depot_.batches;
    if (batch != nullptr) {
      depot_.batches = batch->next_batch;
      --depot_.count;
      depot_.blocks -= batch->count;
    }
    return batch;
  }

  // Gives the blocks of `batch` back to `operator delete`.
  static void release(free_block* batch) noexcept {
    while (batch != nullptr) {
      free_block* next = batch->next;
      unpoison(batch);
      ::operator delete(batch);
      batch = next;
    }
  }

  // Under AddressSanitizer a block the pool holds is poisoned past its links, so that a use
  // after free is still reported.
  static void poison(free_block* block) noexcept {
#if defined(QORV_BLOCK_POOL_POISONS)
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + sizeof(free_block),
                              Size - sizeof(free_block));
#else
    static_cast<void>(block);
#endif
  }
  static void unpoison(free_block* block) noexcept {
#if defined(QORV_BLOCK_POOL_POISONS)
    ASAN_UNPOISON_MEMORY_REGION(block, Size);
#else
    static_cast<void>(block);
#endif
  }

  static inline thread_local thread_cache cache_;
  static inline depot depot_;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_BLOCK_POOL_H_
