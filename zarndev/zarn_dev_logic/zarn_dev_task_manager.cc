#include "zarndev/zarn_dev_logic/zarn_dev_task_manager.h"

ZarnDevTaskManager* ZarnDevTaskManager::Instance() {
  // Never destroyed: the device looper and the login manager cancel through it while the process
  // exits.
  static auto* manager = new ZarnDevTaskManager;
  return manager;
}
