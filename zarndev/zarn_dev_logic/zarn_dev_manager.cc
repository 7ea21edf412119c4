#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

#include "zarndev/qorv/zarn_log.h"

ZarnDevManager* ZarnDevManager::Instance() {
  // Never destroyed: its looper runs on while the process exits, and what it runs reaches it.
  return qorv::singleton<ZarnDevManager>::instance();
}

// The lines of a looper's start are written as this file's `Init`, which starts the loopers
// whichever operation asks for them.
ZarnDevManager::ZarnDevManager() : loopers_({&executor_}, "Init") {}

bool ZarnDevManager::Init() {
  VEXO_SCOPED_LOG(0, "");
  return loopers_.Start();
}

void ZarnDevManager::Uninit() {
  VEXO_SCOPED_LOG(1, "");
  loopers_.Drop(this);
}

qorv::executor* get_dev_executor() {
  qorv::executor* exec = ZarnDevManager::Instance()->GetOrStartExecutor();
  if (exec == nullptr) VEXO_LOG(5, "Assertion failed: (%_)", "exec != nullptr");
  return exec;
}
