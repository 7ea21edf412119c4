#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <utility>

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the device looper and the login manager cancel through it while the process
  // exits.
  static auto* manager = new ZarnDevTaskManager;
  return manager;
}

ZarnDevTaskManager::Run ZarnDevTaskManager::JoinRun(ZarnDevCancelType type) {
  return Locked([&] {
    Run& run = runs_[type];
    if (run == nullptr) run = std::make_shared<ZarnWorkGate>();
    return run;
  });
}

void ZarnDevTaskManager::CancelRun(ZarnDevCancelType type) {
  const bool all = type == ZarnDevCancelType_All;
  std::map<ZarnDevCancelType, Run> ended = Locked([&] {
    if (all) return std::exchange(runs_, {});
    std::map<ZarnDevCancelType, Run> one;
    if (auto node = runs_.extract(type)) one.insert(std::move(node));
    return one;
  });
  // Closed before the request is cancelled: a step running now may still register one.
  for (auto& entry : ended) entry.second->Close();
  if (all) {
    DoCancelAll();
  } else {
    DoCancel(type);
  }
}
