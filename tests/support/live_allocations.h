#ifndef TESTS_SUPPORT_LIVE_ALLOCATIONS_H_
#define TESTS_SUPPORT_LIVE_ALLOCATIONS_H_

namespace zarn_test {

// The number of blocks from `operator new` not yet deleted, in the whole process (the library's
// allocations included). A program that calls it links zarn_test_allocations, which replaces
// the global `operator new` and `operator delete` with counting ones; the count is exact under
// the sanitizers too, which RSS and the allocator's statistics are not. Any thread.
long LiveAllocations();

// The bytes of those blocks, as the allocator sized them (`malloc_usable_size`). Any thread.
long LiveBytes();

// The number of blocks `operator new` has handed out so far, freed or not, in the whole process:
// its growth over a stretch of work is what that work allocated. Any thread.
long AllocationsMade();

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_LIVE_ALLOCATIONS_H_
