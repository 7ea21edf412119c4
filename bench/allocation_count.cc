#include "bench/allocation_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t kLarge = std::size_t{1} << 20;
std::atomic<long> g_allocations{0};
std::atomic<long> g_large_allocations{0};

}  // namespace

namespace zarn_bench {

long Allocations() { return g_allocations.load(std::memory_order_relaxed); }
long LargeAllocations() { return g_large_allocations.load(std::memory_order_relaxed); }

}  // namespace zarn_bench

// The runtime's `operator delete` frees with free, so replacing the one allocating form with
// malloc keeps every pair matched.
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= kLarge) g_large_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
