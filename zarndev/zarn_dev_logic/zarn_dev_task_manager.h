#ifndef ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_
#define ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_

#include <map>
#include <memory>

#include "common/zarn_cancel_table.h"
#include "common/zarn_work_gate.h"
#include "zarn_dev_api.pb.h"
#include "zarndev/qorv/singleton.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// The cancel registry: one promise per kind of cancellable device operation (the login request
// under 1, the logout under 5), so that a new one cancels the one before and the application
// can cancel by kind or all at once. Beside the promise of a kind's request in flight it keeps
// the kind's run: the gate that every step, retry and report of the operation passes, also
// while no request of it is in flight. Used from application threads and the device looper;
// the table's mutex guards the promises and the runs together, which are cancelled and closed
// only once it is released.
class ZarnDevTaskManager : private ZarnCancelTable<ZarnDevCancelType> {
 public:
  using Run = std::shared_ptr<ZarnWorkGate>;

  static ZarnDevTaskManager* Instance();

  // `AddCancel(type, p)` registers a copy of `p` unless `type` is registered already;
  // `SetCancel(type, p)` registers it in place of the promise registered before, which is
  // cancelled; `DoCancel(type)` cancels one kind and `DoCancelAll()` every kind, in ascending
  // order. These reach only the request in flight, not the operation around it.
  using ZarnCancelTable::AddCancel;
  using ZarnCancelTable::DoCancel;
  using ZarnCancelTable::DoCancelAll;
  using ZarnCancelTable::SetCancel;

  // The run of `type` that a new operation joins: the current one, or a new one once the last
  // was cancelled. Work of the operation does something only under a pass of it.
  Run JoinRun(ZarnDevCancelType type);
  // The application's cancel of one kind, or of every kind for `ZarnDevCancelType_All`: the run
  // closes, so that no step, retry or report of it does anything any more, once a pass held on
  // another thread has ended (one of the calling thread is not waited for; none when
  // `wait_for_others` is false); then the request registered, also one that a step registered
  // meanwhile, is cancelled. A cancel that waits also waits for the passes of the runs of its
  // kinds that cancels without waiting closed before it. A stop's step: it allocates nothing and
  // throws nothing; false when a cancel hook threw, so that what the request uses may still be in
  // use.
  bool CancelRun(ZarnDevCancelType type, bool wait_for_others = true) noexcept;
  // Registers `request` of the operation of `run` in place of the one of `type` before, which is
  // cancelled. A run closed meanwhile by a cancel that did not wait for the registering step
  // cancels `request` at once.
  void SetCancel(ZarnDevCancelType type, const qorv::promise& request, const Run& run);

 private:
  // Made by `Instance` alone, through the singleton, and never destroyed.
  friend class qorv::singleton<ZarnDevTaskManager>;
  ZarnDevTaskManager() = default;
  ~ZarnDevTaskManager() = delete;

  // The runs move between the two tables by their nodes, which need no memory.
  using RunNode = std::map<ZarnDevCancelType, Run>::node_type;
  std::map<ZarnDevCancelType, Run> runs_ ZARN_GUARDED_BY(TableMutex());
  // The runs that a cancel closed without waiting, while work of theirs may hold a pass: the
  // next cancel of their kind that waits waits for that work too. One that no work holds any
  // more goes at the next cancel.
  std::multimap<ZarnDevCancelType, Run> refused_ ZARN_GUARDED_BY(TableMutex());
};

#endif  // ZARNDEV_ZARN_DEV_LOGIC_ZARN_DEV_TASK_MANAGER_H_
