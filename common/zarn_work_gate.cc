#include "common/zarn_work_gate.h"

#include <algorithm>
#include <new>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_with_memory.h"

ZarnWorkGate::Pass::Pass(ZarnWorkGate& gate) : gate_(gate.Enter() ? &gate : nullptr) {}

ZarnWorkGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->Leave();
}

bool ZarnWorkGate::Enter() {
  try {
    return TryEnter();
  } catch (const std::bad_alloc&) {
    // Only a pass beyond the few kept in place needs room: where memory is short for a moment it
    // is taken after a pause, since a run refused its pass would be lost, its report with it.
    return zarn_with_memory([this] { return TryEnter(); });
  }
}

bool ZarnWorkGate::TryEnter() {
  ZarnLock lock(mutex_);
  if (!open_) return false;
  const std::thread::id self = std::this_thread::get_id();
  auto free = std::find(passes_.begin(), passes_.end(), std::thread::id());
  if (free != passes_.end()) {
    *free = self;
  } else {
    more_passes_.push_back(self);
  }
  return true;
}

void ZarnWorkGate::Leave() {
  ZarnLock lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  auto held = std::find(passes_.begin(), passes_.end(), self);
  if (held != passes_.end()) {
    *held = std::thread::id();
  } else {
    more_passes_.erase(std::find(more_passes_.begin(), more_passes_.end(), self));
  }
  left_.notify_all();
}

void ZarnWorkGate::Close() {
  ZarnLock lock(mutex_);
  open_ = false;
  left_.wait(lock.Native(), [this] {
    mutex_.AssertHeld();
    return OnlyOwnPasses();
  });
}

void ZarnWorkGate::Refuse() {
  ZarnLock lock(mutex_);
  open_ = false;
}

bool ZarnWorkGate::HeldHere() {
  ZarnLock lock(mutex_);
  const std::thread::id self = std::this_thread::get_id();
  return std::find(passes_.begin(), passes_.end(), self) != passes_.end() ||
         std::find(more_passes_.begin(), more_passes_.end(), self) != more_passes_.end();
}

bool ZarnWorkGate::OnlyOwnPasses() const {
  const std::thread::id self = std::this_thread::get_id();
  const auto own_or_none = [self](const std::thread::id& thread) {
    return thread == self || thread == std::thread::id();
  };
  return std::all_of(passes_.begin(), passes_.end(), own_or_none) &&
         std::all_of(more_passes_.begin(), more_passes_.end(), own_or_none);
}
