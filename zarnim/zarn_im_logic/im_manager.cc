#include "zarnim/zarn_im_logic/im_manager.h"

#include "zarndev/qorv/zarn_log.h"

ImManager* ImManager::Instance() {
  // Never destroyed: its loopers run on while the process exits, and what they run reaches it.
  return qorv::singleton<ImManager>::instance();
}

// The lines of a looper's start are written as this file's `Init`, which starts the loopers
// whichever operation asks for them.
ImManager::ImManager() : loopers_({&im_executor_, &dispatch_executor_}, "Init") {}

bool ImManager::Init() {
  VEXO_SCOPED_LOG(1, "");
  return loopers_.Start();
}

void ImManager::Uninit() {
  VEXO_SCOPED_LOG(1, "");
  loopers_.Stop(this);
}

bool ImManager::InitInstance() {
  VEXO_SCOPED_LOG(1, "");
  return loopers_.Acquire();
}

void ImManager::UninitInstance() {
  VEXO_SCOPED_LOG(1, "");
  loopers_.Release(this);
}

qorv::executor* get_im_executor() {
  qorv::executor* exec = ImManager::Instance()->GetOrStartImExecutor();
  // Logged, not aborted: a library must not end its host process, and a promise made with no
  // executor still runs, on the default executor.
  if (exec == nullptr) VEXO_LOG(5, "Assertion failed: (%_)", "exec != nullptr");
  return exec;
}
