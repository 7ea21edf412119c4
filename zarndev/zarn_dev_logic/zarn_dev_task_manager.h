#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_

#include <map>
#include <memory>
#include <mutex>

#include "qorv/promise"
#include "zarn_dev_api.pb.h"

// The cancel registry: one promise per kind of cancellable device operation (the login request
// under 1, the logout under 5), so that a new one cancels the one before and the application
// can cancel by kind or all at once. Used from application threads and the device looper:
// `mutex_` guards the map; promises are cancelled after it is released, since cancelling runs
// hooks that reach the network adapter.
class ZarnDevTaskManager {
 public:
  static ZarnDevTaskManager* Instance();

  // Registers a copy of `p` unless `type` is registered already.
  void AddCancel(ZarnDevCancelType type, const qorv::promise& p);
  // `p` replaces the promise registered under `type`, which is cancelled.
  void SetCancel(ZarnDevCancelType type, const qorv::promise& p);
  void DoCancel(ZarnDevCancelType type);
  // Cancels every registered promise in ascending order of kind.
  void DoCancelAll();

 private:
  ZarnDevTaskManager() = default;

  std::mutex mutex_;
  std::map<ZarnDevCancelType, std::unique_ptr<qorv::promise>> cancels_;
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_
