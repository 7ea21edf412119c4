#include "zarndev/zarn_dev_logic/zarn_dev_manager.h"

#include <mutex>

#include "common/zarn_log.h"

namespace {
std::mutex g_start_mutex;  // one looper start at a time
}  // namespace

ZarnDevManager* ZarnDevManager::Instance() {
  static ZarnDevManager manager;
  return &manager;
}

void ZarnDevManager::Init() {
  VEXO_SCOPED_LOG(0, "");
  std::lock_guard<std::mutex> lock(g_start_mutex);
  if (executor() != nullptr) return;
  VEXO_LOG(1, "new looper");
  executor_.store(qorv::create_looper_thread(), std::memory_order_release);
}

void ZarnDevManager::Uninit() {
  VEXO_SCOPED_LOG(1, "");
  std::lock_guard<std::mutex> lock(g_start_mutex);
  qorv::executor* exec = executor();
  if (exec == nullptr) return;
  qorv::set_default_executor(nullptr);
  exec->get_looper()->remove_owner_tasks(this);
}

qorv::executor* get_dev_executor() {
  if (qorv::executor* exec = ZarnDevManager::Instance()->executor()) return exec;
  ZarnDevManager::Instance()->Init();
  qorv::executor* exec = ZarnDevManager::Instance()->executor();
  if (exec == nullptr) VEXO_LOG(5, "Assertion failed: (%_)", "exec != nullptr");
  return exec;
}
