#include "common/zarn_looper_thread.h"

#include <future>
#include <memory>

#include "common/zarn_keep_loaded.h"

namespace {

thread_local const qorv::executor* t_current = nullptr;

}  // namespace

qorv::executor* ZarnLooperThread::Start() {
  qorv::executor* exec = qorv::create_looper_thread();
  if (exec == nullptr) return nullptr;
  // The thread runs our code from now on and is never stopped.
  ZarnKeepLoaded();
  // Waited for, since nothing orders this task before the work items that others post to the
  // looper once they have the executor.
  auto recorded = std::make_shared<std::promise<void>>();
  std::future<void> done = recorded->get_future();
  exec->post([exec, recorded] {
    t_current = exec;
    recorded->set_value();
  });
  // The promise then dies with the task, so that a task dropped unrun ends the wait as well.
  recorded.reset();
  done.wait();
  return exec;
}

const qorv::executor* ZarnLooperThread::Current() { return t_current; }
