#include "common/zarn_fork_watch.h"

#include <pthread.h>

#include <cstring>
#include <mutex>

#include "zarndev/qorv/zarn_log.h"

std::atomic<bool> ZarnForkWatch::in_child_{false};

void ZarnForkWatch::Arm() {
  static std::once_flag armed;
  std::call_once(armed, [] {
    // Unregistered by the C library when libzarn.so is unloaded.
    if (const int error = ::pthread_atfork(nullptr, nullptr, &ZarnForkWatch::OnChild)) {
      VEXO_LOG(4, "%@(), a child of fork() will not be told: %_", std::strerror(error));
    }
  });
}

// In the child, before fork() returns there: only the flag, nothing that could take a lock.
void ZarnForkWatch::OnChild() { in_child_.store(true, std::memory_order_relaxed); }
