#ifndef ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_TASK_MANAGER_H_
#define ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_TASK_MANAGER_H_

#include "common/zarn_cancel_table.h"
#include "zarn_dev_api.pb.h"

// The cancel registry: one promise per kind of cancellable device operation (the login request
// under 1, the logout under 5), so that a new one cancels the one before and the application
// can cancel by kind or all at once. Used from application threads and the device looper; the
// table locks and cancels as `ZarnCancelTable` says.
class ZarnDevTaskManager : private ZarnCancelTable<ZarnDevCancelType> {
 public:
  static ZarnDevTaskManager* Instance();

  // `AddCancel(type, p)` registers a copy of `p` unless `type` is registered already;
  // `SetCancel(type, p)` registers it in place of the promise registered before, which is
  // cancelled; `DoCancel(type)` cancels one kind and `DoCancelAll()` every kind, in ascending
  // order.
  using ZarnCancelTable::AddCancel;
  using ZarnCancelTable::DoCancel;
  using ZarnCancelTable::DoCancelAll;
  using ZarnCancelTable::SetCancel;

 private:
  ZarnDevTaskManager() = default;
};

#endif  // ZARNDEV_ZARN_DEV_TRANSPORT_ZARN_DEV_TASK_MANAGER_H_
