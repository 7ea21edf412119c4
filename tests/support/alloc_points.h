#ifndef TESTS_SUPPORT_ALLOC_POINTS_H_
#define TESTS_SUPPORT_ALLOC_POINTS_H_

#include <gtest/gtest.h>

#include "tests/support/sys_fault.h"

namespace zarn_test {

// Runs `point(k)` for k = 1, 2, ... as the test's own calls, each under a trace of its k, until
// the point no longer reached its k-th allocation: `point` arms the allocation kind at k around
// the calls it tests, and disarms it.
template <typename Point>
void EveryAllocationPoint(Point point) {
  const FixtureCalls own;
  for (unsigned long k = 1;; ++k) {
    SCOPED_TRACE(k);
    point(k);
    if (!SysFault::Met()) break;
  }
}

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_ALLOC_POINTS_H_
