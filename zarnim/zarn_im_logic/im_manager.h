#ifndef ZARNIM_ZARN_IM_LOGIC_IM_MANAGER_H_
#define ZARNIM_ZARN_IM_LOGIC_IM_MANAGER_H_

#include <atomic>

#include "common/zarn_looper_owner.h"
#include "qorv/executor.h"
#include "zarndev/qorv/singleton.h"

// Owns the IM half's two looper threads: the request looper, which carries the request
// promises and their continuations, and the dispatch looper, which carries what the IM interface
// objects post. They start on demand and stay, idle, after the last IM interface object. One
// process-wide object that lives until the process ends, since the loopers still run items that
// reach it while the process exits; every operation may be called from any thread, and only one
// pair of loopers runs at a time (see `ZarnLooperOwner`).
class ImManager {
 public:
  static ImManager* Instance();

  // Starts the loopers that are missing, the request looper first; false when one cannot be
  // started.
  bool Init();
  // Drops the manager's own items, then stops and forgets both loopers.
  void Uninit();

  // For each IM interface object's start and end: the first start runs `Init`; the last end
  // drops the manager's own items and the default executor but keeps the loopers, so that a
  // process that stops and restarts the IM half does not gain a pair of loopers each time. A
  // start that cannot start the loopers counts no instance and returns false.
  bool InitInstance();
  void UninitInstance();

  qorv::executor* im_executor() const { return im_executor_.load(std::memory_order_acquire); }
  // The request executor, starting both loopers when they are missing; null when none can be
  // started.
  qorv::executor* GetOrStartImExecutor() { return loopers_.GetOrStart(0); }
  qorv::executor* dispatch_executor() const {
    return dispatch_executor_.load(std::memory_order_acquire);
  }

 private:
  // Made by `Instance` alone, through the singleton, and never destroyed.
  friend class qorv::singleton<ImManager>;
  ImManager();
  ~ImManager() = delete;

  std::atomic<qorv::executor*> im_executor_{nullptr};
  std::atomic<qorv::executor*> dispatch_executor_{nullptr};
  ZarnLooperOwner loopers_;
};

// The request executor, starting both loopers when they are missing; null (with an assertion
// line) when none can be made. Called on a looper that `Uninit` is stopping, it returns that
// looper's request executor, whose posts are dropped, instead of starting new loopers.
qorv::executor* get_im_executor();

#endif  // ZARNIM_ZARN_IM_LOGIC_IM_MANAGER_H_
