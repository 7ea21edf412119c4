#include "common/zarn_looper_thread.h"

#include <exception>
#include <future>
#include <memory>

#include "common/zarn_keep_loaded.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

thread_local const qorv::executor* t_current = nullptr;

}  // namespace

qorv::executor* ZarnLooperThread::Start() {
  qorv::executor* exec = nullptr;
  try {
    exec = qorv::create_looper_thread();
  } catch (const std::exception& e) {
    // The library throws when it cannot start the thread (a thread or memory limit).
    VEXO_LOG(4, "%@(), cannot start a looper thread: %_", e.what());
    return nullptr;
  }
  if (exec == nullptr) return nullptr;
  // The thread runs our code from now on and is never stopped.
  ZarnKeepLoaded();
  try {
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
  } catch (const std::exception& e) {
    // A looper that cannot know its own thread is not handed out; nor is its thread left to
    // idle for the rest of the process, unknown to every stop.
    exec->get_looper()->quit();
    VEXO_LOG(4, "%@(), cannot start a looper thread: %_", e.what());
    return nullptr;
  }
  return exec;
}

bool ZarnLooperThread::StartDefault() {
  try {
    return qorv::get_default_executor() != nullptr;
  } catch (const std::exception& e) {
    VEXO_LOG(4, "%@(), cannot start the default executor: %_", e.what());
    return false;
  }
}

const qorv::executor* ZarnLooperThread::Current() { return t_current; }
