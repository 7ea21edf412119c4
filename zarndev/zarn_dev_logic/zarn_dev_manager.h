#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_

#include <atomic>

#include "common/zarn_looper_owner.h"
#include "qorv/executor.h"
#include "zarndev/qorv/singleton.h"

// Owns the device looper thread: every posted device work item, login step and continuation of
// a promise made on the device executor runs there. The looper is started once and kept for the
// process: `Uninit` drops the manager's work and leaves the thread idle for the next `Init`, so
// that restarting the device half neither grows the process by a looper and an executor each
// time nor, when it is stopped and started again from inside a callback on the looper, lets a
// second thread run device work beside the item that is still finishing there. One process-wide
// object that lives until the process ends, since the looper still runs items that reach it while
// the process exits; `Init`, `Uninit` and `get_dev_executor` may race from several threads.
class ZarnDevManager {
 public:
  static ZarnDevManager* Instance();

  // Starts the looper unless one runs; false when it cannot be started.
  bool Init();
  // Drops the manager's own items and detaches the default executor; the looper stays for the
  // next `Init`.
  void Uninit();

  qorv::executor* executor() const { return executor_.load(std::memory_order_acquire); }
  // The executor, starting the looper when none runs; null when none can be started.
  qorv::executor* GetOrStartExecutor() { return loopers_.GetOrStart(0); }

 private:
  // Made by `Instance` alone, through the singleton, and never destroyed.
  friend class qorv::singleton<ZarnDevManager>;
  ZarnDevManager();
  ~ZarnDevManager() = delete;

  std::atomic<qorv::executor*> executor_{nullptr};
  ZarnLooperOwner loopers_;
};

// The device executor, starting the looper when none runs; null (with an assertion line) when
// none can be made.
qorv::executor* get_dev_executor();

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_MANAGER_H_
