#include "zarnim/zarn_im_interface/im_push_hold.h"

#include "zarndev/qorv/zarn_lock.h"

void ImPushHold::Hold() {
  ZarnLock lock(mutex_);
  holding_ = true;
}

void ImPushHold::Pass(Work work) {
  {
    ZarnLock lock(mutex_);
    if (holding_) {
      held_.push_back(std::move(work));
      return;
    }
  }
  post_(std::move(work));
}

void ImPushHold::Release() {
  // Pushes that arrive while a batch is posted join the next one: the hold ends only once
  // nothing kept is left, so that no later push overtakes a kept one.
  for (;;) {
    std::vector<Work> batch;
    {
      ZarnLock lock(mutex_);
      if (held_.empty()) {
        holding_ = false;
        return;
      }
      batch.swap(held_);
    }
    for (Work& work : batch) post_(std::move(work));
  }
}
