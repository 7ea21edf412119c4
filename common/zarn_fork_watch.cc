#include "common/zarn_fork_watch.h"

#include <pthread.h>

#include <cstring>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_mutex.h"

std::atomic<bool> ZarnForkWatch::in_child_{false};

void ZarnForkWatch::Arm() {
  // Not a one-time creation: a registration that failed for lack of memory is tried again at the
  // next `Init`, rather than leave every later child untold.
  static std::atomic<bool> armed{false};
  static ZarnMutex mutex;
  if (armed.load(std::memory_order_acquire)) return;
  ZarnLock lock(mutex);
  if (armed.load(std::memory_order_relaxed)) return;
  // Unregistered by the C library when libzarn.so is unloaded.
  if (const int error = ::pthread_atfork(nullptr, nullptr, &ZarnForkWatch::OnChild)) {
    VEXO_LOG(4, "%@(), a child of fork() will not be told until the next start: %_",
             std::strerror(error));
    return;
  }
  armed.store(true, std::memory_order_release);
}

// In the child, before fork() returns there: only the flag, nothing that could take a lock.
void ZarnForkWatch::OnChild() { in_child_.store(true, std::memory_order_relaxed); }
