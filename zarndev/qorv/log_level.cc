#include "zarndev/qorv/log_level.h"

#include "vexo/logger.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"

namespace qorv {
namespace {

// Keeps the logger's level and `lowest_` in step when two threads set them at once.
ZarnMutex g_set_mutex;

}  // namespace

std::atomic<int> log_level::lowest_{log_level::kOff};

void log_level::set(int level) {
  ZarnLock lock(g_set_mutex);
  // The logger first: a statement let through here finds it at the new level.
  vexo::Logger::instance().setLevel(level);
  lowest_.store(level, std::memory_order_relaxed);
}

// The logger first here too: should its reset fail, statements stay on at the level the logger
// keeps, rather than off while it still has appenders.
void log_level::reset() {
  ZarnLock lock(g_set_mutex);
  vexo::Logger::reset();
  lowest_.store(kOff, std::memory_order_relaxed);
}

}  // namespace qorv
