#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <iterator>
#include <utility>
#include <vector>

#include "zarndev/qorv/zarn_lock.h"

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the device looper and the login manager cancel through it while the process
  // exits.
  return qorv::singleton<ZarnDevTaskManager>::instance();
}

namespace {

// Moves the runs of `type` (of every kind when `all`) out of `from` into `to`.
template <class Table>
void MoveRuns(bool all, ZarnDevCancelType type, Table* from,
              std::vector<std::pair<ZarnDevCancelType, ZarnDevTaskManager::Run>>* to) {
  for (auto it = from->begin(); it != from->end();) {
    if (all || it->first == type) {
      to->emplace_back(it->first, std::move(it->second));
      it = from->erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace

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
  std::vector<std::pair<ZarnDevCancelType, Run>> ended;
  {
    ZarnLock lock(TableMutex());
    MoveRuns(all, type, &runs_, &ended);
    // A run that a cancel from inside a report closed without waiting is out of `runs_`, yet a
    // step or report of it may still run on another thread: this cancel's return must come
    // after it as well.
    if (wait_for_others) {
      MoveRuns(all, type, &refused_, &ended);
    } else {
      // Those refused before that no work holds any more (the table's copy is the last) have
      // no pass left to wait for.
      for (auto it = refused_.begin(); it != refused_.end();) {
        it = it->second.use_count() == 1 ? refused_.erase(it) : std::next(it);
      }
      refused_.insert(ended.begin(), ended.end());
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
