#ifndef QORV_EXECUTOR_H_
#define QORV_EXECUTOR_H_

#include <functional>

#include "qorv/looper.h"

namespace qorv {

// The handle of a looper thread: promise steps go to `post`, the system's work items to the
// looper it holds. Executors live until the process ends: callers forget them after `quit`,
// and a late post only destroys its task.
class executor {
 public:
  explicit executor(looper* loop) : looper_(loop) {}

  // Runs `task` once, later, on the looper thread; never inside this call.
  void post(std::function<void()> task);

  looper* get_looper() const { return looper_; }

 private:
  looper* looper_;
};

// Starts a thread running a new looper and returns its executor.
executor* create_looper_thread();

// The executor of promises made without one; always usable.
executor* get_default_executor();
// Null means the built-in default looper, which the library starts on first use.
void set_default_executor(executor* e);

}  // namespace qorv

#endif  // QORV_EXECUTOR_H_
