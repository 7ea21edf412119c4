#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

#include <utility>

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the login manager's exit-time release still cancels through it.
  static auto* manager = new ZarnDevTaskManager;
  return manager;
}

void ZarnDevTaskManager::AddCancel(ZarnDevCancelType type, const qorv::promise& p) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancels_.emplace(type, std::make_unique<qorv::promise>(p));
}

void ZarnDevTaskManager::SetCancel(ZarnDevCancelType type, const qorv::promise& p) {
  std::unique_ptr<qorv::promise> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<qorv::promise>& slot = cancels_[type];
    previous = std::move(slot);
    slot = std::make_unique<qorv::promise>(p);
  }
  if (previous) previous->cancel();
}

void ZarnDevTaskManager::DoCancel(ZarnDevCancelType type) {
  std::unique_ptr<qorv::promise> registered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cancels_.find(type);
    if (it == cancels_.end()) return;
    registered = std::move(it->second);
    cancels_.erase(it);
  }
  registered->cancel();
}

void ZarnDevTaskManager::DoCancelAll() {
  std::map<ZarnDevCancelType, std::unique_ptr<qorv::promise>> registered;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    registered.swap(cancels_);
  }
  for (auto& entry : registered) entry.second->cancel();
}
