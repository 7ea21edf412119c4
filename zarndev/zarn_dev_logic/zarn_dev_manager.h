#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_

#include <atomic>

#include "qorv/executor.h"

// Owns the device looper thread: every posted device work item, login step and continuation of
// a promise made on the device executor runs there. One process-wide object; `Init` and
// `get_dev_executor` may race from several threads, so the executor is an atomic pointer and
// starting a looper is serialised.
class ZarnDevManager {
 public:
  static ZarnDevManager* Instance();

  // Starts the looper unless one runs.
  void Init();
  // Drops the manager's own items and stops the looper; the executor object stays the support
  // library's.
  void Uninit();

  qorv::executor* executor() const { return executor_.load(std::memory_order_acquire); }

 private:
  ZarnDevManager() = default;

  std::atomic<qorv::executor*> executor_{nullptr};
};

// The device executor, starting the looper when none runs; null (with an assertion line) when
// none can be made.
qorv::executor* get_dev_executor();

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_
