#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <utility>

#include "zarndev/qorv/zarn_lock.h"

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the device looper and the login manager cancel through it while the process
  // exits.
  static auto* manager = new ZarnDevTaskManager;
  return manager;
}

ZarnDevTaskManager::Run ZarnDevTaskManager::JoinRun(ZarnDevCancelType type) {
  ZarnLock lock(TableMutex());
  const auto found = runs_.find(type);
  if (found != runs_.end()) return found->second;
  // Made before it is listed: a run listed without its gate, for lack of memory, would be closed
  // through a null pointer by the next cancel.
  Run run = std::make_shared<ZarnWorkGate>();
  runs_.emplace(type, run);
  return run;
}

void ZarnDevTaskManager::CancelRun(ZarnDevCancelType type, bool wait_for_others) {
  const bool all = type == ZarnDevCancelType_All;
  std::map<ZarnDevCancelType, Run> ended;
  {
    ZarnLock lock(TableMutex());
    if (all) {
      ended.swap(runs_);
    } else if (auto node = runs_.extract(type)) {
      ended.insert(std::move(node));
    }
  }
  // Closed before the request is cancelled: a step running now may still register one, and one
  // not waited for sees the run closed once it has.
  for (auto& entry : ended) {
    if (wait_for_others) {
      entry.second->Close();
    } else {
      entry.second->Refuse();
    }
  }
  if (all) {
    DoCancelAll();
  } else {
    DoCancel(type);
  }
}

void ZarnDevTaskManager::SetCancel(ZarnDevCancelType type, const qorv::promise& request,
                                   const Run& run) {
  ZarnCancelTable::SetCancel(type, request);
  // After the registration: a cancel that took the table's entries before it closed the run
  // first, so one of the two reaches the request.
  if (!run->IsOpen()) Cancel(request);
}
