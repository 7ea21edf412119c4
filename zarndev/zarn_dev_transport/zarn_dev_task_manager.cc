#include "zarndev/zarn_dev_transport/zarn_dev_task_manager.h"

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the login manager's exit-time release still cancels through it.
  static auto* manager = new ZarnDevTaskManager;
  return manager;
}
