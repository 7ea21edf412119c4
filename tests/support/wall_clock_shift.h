#ifndef TESTS_SUPPORT_WALL_CLOCK_SHIFT_H_
#define TESTS_SUPPORT_WALL_CLOCK_SHIFT_H_

#include <cstdint>

namespace zarn_test {

// While an object lives, the process's wall clock (CLOCK_REALTIME and its variants through
// clock_gettime, and gettimeofday) reads `Set`'s offset away from the real one, as after an
// administrator or a time daemon set the clock. The other clocks are untouched. The test
// executable must list tests/support/wall_clock_shift.cc among its own sources: it replaces
// those calls there only. One object at a time.
class ScopedWallClockShift {
 public:
  ScopedWallClockShift();
  ~ScopedWallClockShift();
  ScopedWallClockShift(const ScopedWallClockShift&) = delete;
  ScopedWallClockShift& operator=(const ScopedWallClockShift&) = delete;

  // From now on the wall clock reads `offset_ms` milliseconds after the real one (before it
  // when negative).
  void Set(std::int64_t offset_ms);
};

}  // namespace zarn_test

#endif  // TESTS_SUPPORT_WALL_CLOCK_SHIFT_H_
