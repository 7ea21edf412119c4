#include "tests/support/wall_clock_shift.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<bool> g_shifting{false};
std::atomic<std::int64_t> g_offset_ms{0};

bool IsWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE || clock == CLOCK_TAI;
}

void Shift(timespec* ts) {
  const std::int64_t ns = ts->tv_nsec + (g_offset_ms.load() % 1000) * 1000000;
  ts->tv_sec += static_cast<time_t>(g_offset_ms.load() / 1000 + ns / 1000000000);
  ts->tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts->tv_nsec < 0) {
    ts->tv_nsec += 1000000000;
    ts->tv_sec -= 1;
  }
}

}  // namespace

// Take the place of the C library's clock reads in the executable that links this file, also for
// the libraries it loads (the C++ library's clocks among them), hence visible. The kernel is asked
// directly, so the calls cost a system call while this file is linked.
extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    timespec* ts) noexcept {
  const int result = static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
  if (result == 0 && g_shifting.load() && IsWallClock(clock)) Shift(ts);
  return result;
}

extern "C" __attribute__((visibility("default"))) int gettimeofday(
    timeval* __restrict tv, void* __restrict /*tz*/) noexcept {
  timespec ts{};
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0) {
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return result;
}

namespace zarn_test {

ScopedWallClockShift::ScopedWallClockShift() { g_shifting.store(true); }

ScopedWallClockShift::~ScopedWallClockShift() {
  g_shifting.store(false);
  g_offset_ms.store(0);
}

void ScopedWallClockShift::Set(std::int64_t offset_ms) { g_offset_ms.store(offset_ms); }

}  // namespace zarn_test
