#ifndef ZARNDEV_QORV_LOG_LEVEL_H_
#define ZARNDEV_QORV_LOG_LEVEL_H_

#include <atomic>
#include <limits>

namespace qorv {

// The lowest level of the system's log statements that ask the support library's logger
// (`vexo::Logger::instance(level)`): the level the system last gave the logger, and none before
// it gives one or after it resets the logger, so that a program that never sets up logging pays
// no call per statement. The logger still decides for the levels at or above it; a level or
// appender set on the logger directly moves nothing here. Any thread may set it; statements read
// it without a lock.
//
// One for the process: libzarn.so exports it, so that a program linking the runtime beside
// libzarn.so (the tests) sets the one that libzarn.so reads.
class __attribute__((visibility("default"))) log_level {
 public:
  static constexpr int kOff = std::numeric_limits<int>::max();

  static bool on(int level) { return level >= lowest_.load(std::memory_order_relaxed); }

  // Gives the logger `level` and follows it here.
  static void set(int level);
  // Resets the logger (`vexo::Logger::reset`) and turns every statement off.
  static void reset();

 private:
  static std::atomic<int> lowest_;
};

}  // namespace qorv

#endif  // ZARNDEV_QORV_LOG_LEVEL_H_
