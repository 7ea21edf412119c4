#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_HOLD_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_HOLD_H_

#include <functional>
#include <utility>
#include <vector>

#include "zarndev/qorv/zarn_mutex.h"
#include "zarnim/zarn_im_interface/im_core_context.h"

// The pushes that reach the IM core object while it starts. The network library may deliver
// them from the attach on, before the object takes posted work, and none may be lost: they are
// kept until the start is complete and then posted in arrival order, ahead of every push that
// comes later. Thread rule: `Pass` on the network library's thread, the others on the thread
// that starts the object; `mutex_` is never held while posting.
class ImPushHold {
 public:
  using Work = std::function<void(const ImCoreContext::Gate&)>;
  // `post` posts the work of one push as the core's own work (`ImCoreContext::PostOwned`).
  explicit ImPushHold(std::function<bool(Work)> post) : post_(std::move(post)) {}
  ImPushHold(const ImPushHold&) = delete;
  ImPushHold& operator=(const ImPushHold&) = delete;

  // From now on pushes are kept.
  void Hold();
  // Posts the work of a push, or keeps it while holding.
  void Pass(Work work) ZARN_EXCLUDES(mutex_);
  // Posts what was kept and what arrives meanwhile, in arrival order; then stops holding.
  void Release() ZARN_EXCLUDES(mutex_);

 private:
  const std::function<bool(Work)> post_;
  ZarnMutex mutex_;
  bool holding_ ZARN_GUARDED_BY(mutex_) = false;
  std::vector<Work> held_ ZARN_GUARDED_BY(mutex_);
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_HOLD_H_
