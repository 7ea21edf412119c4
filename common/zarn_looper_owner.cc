#include "common/zarn_looper_owner.h"

#include <algorithm>

#include "common/zarn_looper_thread.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_redelivery.h"

ZarnLooperOwner::ZarnLooperOwner(std::initializer_list<Slot*> slots, const char* function,
                                 const char* file, int line)
    : slots_(slots), function_(function), file_(file), line_(line) {}

bool ZarnLooperOwner::OnStoppingLooperLocked() const {
  const qorv::executor* here = ZarnLooperThread::Current();
  return here != nullptr && std::find(stopping_.begin(), stopping_.end(), here) != stopping_.end();
}

void ZarnLooperOwner::AwaitStopLocked() {
  if (OnStoppingLooperLocked()) return;
  mutex_.Await(stopped_, [this] {
    mutex_.AssertHeld();
    return stopping_.empty();
  });
}

bool ZarnLooperOwner::StartLocked() {
  // A looper that is being stopped cannot wait for its own end; the items it still runs are the
  // last of its set, so a new set may start beside them.
  AwaitStopLocked();
  // The redelivery thread first: a start that fails later for lack of memory still has it to
  // write its line once memory returns.
  const bool redelivery = ZarnRedelivery::Start();
  bool all = true;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (Get(i) != nullptr) continue;
    VEXO_LOG_PREFIXED_AS(1, function_, file_, line_, "", "new looper");
    qorv::executor* exec = ZarnLooperThread::Start();
    slots_[i]->store(exec, std::memory_order_release);
    all = all && exec != nullptr;
  }
  // The half's promises made without an executor run on the default one, and a post that meets
  // a shortage is made again from the redelivery thread: both started here, where a failure
  // still reaches the caller.
  return ZarnLooperThread::StartDefault() && redelivery && all;
}

bool ZarnLooperOwner::Start() {
  ZarnLock lock(mutex_);
  return StartLocked();
}

qorv::executor* ZarnLooperOwner::GetOrStart(std::size_t index) {
  if (qorv::executor* exec = Get(index)) return exec;
  ZarnLock lock(mutex_);
  if (qorv::executor* exec = Get(index)) return exec;
  // Work that the stop has not reached yet must not start a second set behind it.
  if (OnStoppingLooperLocked()) {
    const qorv::executor* here = ZarnLooperThread::Current();
    for (std::size_t i = 0; i + slots_.size() <= stopping_.size(); i += slots_.size()) {
      qorv::executor* own = stopping_[i + index];
      for (std::size_t j = i; j < i + slots_.size(); ++j) {
        if (stopping_[j] == here) return own;
      }
    }
  }
  StartLocked();
  return Get(index);
}

bool ZarnLooperOwner::Acquire() {
  ZarnLock lock(mutex_);
  if (!StartLocked()) return false;
  ++users_;
  return true;
}

void ZarnLooperOwner::Release(const void* owner) {
  ZarnLock lock(mutex_);
  if (users_ == 0 || --users_ != 0) return;
  // Nothing promises that the support library frees a looper once it has quit, so a set
  // stopped here and started anew by the next user would grow the process with every restart;
  // the set stays, idle, for the next user.
  DropLocked(owner);
}

void ZarnLooperOwner::Drop(const void* owner) {
  ZarnLock lock(mutex_);
  DropLocked(owner);
}

void ZarnLooperOwner::DropLocked(const void* owner) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    qorv::executor* exec = Get(i);
    if (exec == nullptr) continue;
    qorv::set_default_executor(nullptr);
    exec->get_looper()->remove_owner_tasks(owner);
  }
}

void ZarnLooperOwner::Stop(const void* owner) {
  ZarnLock lock(mutex_);
  // A stop already in progress on another thread ends the same set; wait for it, unless this
  // is one of its loopers.
  AwaitStopLocked();
  std::vector<qorv::executor*> set;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    set.push_back(slots_[i]->exchange(nullptr, std::memory_order_acq_rel));
  }
  bool any = false;
  for (qorv::executor* exec : set) any = any || exec != nullptr;
  if (!any) return;
  // A stop begun on a looper of a set that is still being stopped adds its set behind.
  stopping_.insert(stopping_.end(), set.begin(), set.end());
  // The loopers are ended without the lock: items still running on them may ask for an
  // executor, and joining a thread that waits for the lock would never return.
  lock.Unlock();
  for (qorv::executor* exec : set) {
    if (exec == nullptr) continue;
    qorv::set_default_executor(nullptr);
    qorv::looper* loop = exec->get_looper();
    loop->remove_owner_tasks(owner);
    loop->quit();
  }
  lock.Lock();
  for (qorv::executor* exec : set) {
    for (auto it = stopping_.begin(); it != stopping_.end(); ++it) {
      if (*it == exec) {
        *it = nullptr;
        break;
      }
    }
  }
  bool ended = true;
  for (qorv::executor* exec : stopping_) ended = ended && exec == nullptr;
  if (ended) {
    stopping_.clear();
    stopped_.notify_all();
  }
}
