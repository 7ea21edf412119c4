#ifndef BENCH_ALLOCATION_COUNT_H_
#define BENCH_ALLOCATION_COUNT_H_

namespace zarn_bench {

// The calls of the global `operator new` so far in the whole process, libzarn.so's included
// (the array and nothrow forms reach it too); a program that calls these links
// bench_allocation_count, which replaces `operator new`. Blocks that C code takes with malloc
// (SQLite's) are not counted. Any thread.
long Allocations();
// The same for blocks of at least 1 MiB: one per copy of a body of that size.
long LargeAllocations();

}  // namespace zarn_bench

#endif  // BENCH_ALLOCATION_COUNT_H_
