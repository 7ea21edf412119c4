#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <iterator>
#include <utility>

#include "zarndev/qorv/zarn_lock.h"

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the device looper and the login manager cancel through it while the process
  // exits.
  return qorv::singleton<ZarnDevTaskManager>::instance();
}

namespace {

// Takes the first run of `type` (of any kind when `all`) out of `table` by its node, which it
// hands back: empty when there is none. The node moves between the tables as it is, so that a
// cancel needs no memory.
template <class Table>
typename Table::node_type TakeRun(bool all, ZarnDevCancelType type, Table* table) {
  const auto it = all ? table->begin() : table->find(type);
  if (it == table->end()) return {};
  return table->extract(it);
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

bool ZarnDevTaskManager::CancelRun(ZarnDevCancelType type, bool wait_for_others) noexcept {
  const bool all = type == ZarnDevCancelType_All;
  if (!wait_for_others) {
    ZarnLock lock(TableMutex());
    // Those refused before that no work holds any more (the table's copy is the last) have no
    // pass left to wait for.
    for (auto it = refused_.begin(); it != refused_.end();) {
      it = it->second.use_count() == 1 ? refused_.erase(it) : std::next(it);
    }
  }
  // One run at a time, closed with no lock held (a close waits), and before the request is
  // cancelled: a step running now may still register one, and one not waited for sees the run
  // closed once it has.
  for (;;) {
    RunNode ended;
    {
      ZarnLock lock(TableMutex());
      ended = TakeRun(all, type, &runs_);
      // A run that a cancel from inside a report closed without waiting is out of `runs_`, yet
      // a step or report of it may still run on another thread: this cancel's return must come
      // after it as well.
      if (ended.empty() && wait_for_others) ended = TakeRun(all, type, &refused_);
    }
    if (ended.empty()) break;
    if (wait_for_others) {
      ended.mapped()->Close();
      continue;
    }
    ended.mapped()->Refuse();
    ZarnLock lock(TableMutex());
    refused_.insert(std::move(ended));
  }
  if (all) return DoCancelAll();
  try {
    DoCancel(type);
    return true;
  } catch (...) {
    return false;
  }
}

void ZarnDevTaskManager::SetCancel(ZarnDevCancelType type, const qorv::promise& request,
                                   const Run& run) {
  ZarnCancelTable::SetCancel(type, request);
  // After the registration: a cancel that took the table's entries before it closed the run
  // first, so one of the two reaches the request.
  if (!run->IsOpen()) Cancel(request);
}
