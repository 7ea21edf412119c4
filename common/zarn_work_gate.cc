/*
 * Each run's `Pass` enters the gate when made and leaves when destroyed, both under `mutex_`, and
 * the gate counts passes per thread in two in-place slots, then in `more_passes_`. `Close` clears
 * `open_` so that `TryEnter` refuses new passes, then waits on `left_` until every remaining pass
 * belongs to the calling thread. Each `Leave` wakes that wait.
 */
#include "common/zarn_work_gate.h"

#include <algorithm>
#include <new>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_with_memory.h"

// A refused pass keeps a null gate, so its destructor leaves nothing.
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

ZarnWorkGate::Held* ZarnWorkGate::Find(std::thread::id thread) {
  const auto of = [thread](const Held& held) { return held.thread == thread; };
  auto in_place = std::find_if(passes_.begin(), passes_.end(), of);
  if (in_place != passes_.end()) return &*in_place;
  auto more = std::find_if(more_passes_.begin(), more_passes_.end(), of);
  return more != more_passes_.end() ? &*more : nullptr;
}

bool ZarnWorkGate::TryEnter() {
  ZarnLock lock(mutex_);
  if (!open_) return false;
  const std::thread::id self = std::this_thread::get_id();
  // A thread already holding a pass only counts up; otherwise an emptied slot is reused, and only
  // the vector push can allocate and throw.
  if (Held* held = Find(self)) {
    ++held->count;
  } else if (Held* free = Find(std::thread::id())) {
    *free = {self, 1};
  } else {
    more_passes_.push_back({self, 1});
  }
  return true;
}

void ZarnWorkGate::Leave() {
  ZarnLock lock(mutex_);
  Held* held = Find(std::this_thread::get_id());
  // At zero the slot's id is emptied rather than erased, so a later thread reuses it without
  // allocating.
  if (--held->count == 0) held->thread = std::thread::id();
  left_.notify_all();
}

void ZarnWorkGate::Close() {
  ZarnLock lock(mutex_);
  open_ = false;
  // Passes of the calling thread are excluded from the wait, since waiting for them would never
  // end.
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
  return Find(std::this_thread::get_id()) != nullptr;
}

bool ZarnWorkGate::OnlyOwnPasses() const {
  const std::thread::id self = std::this_thread::get_id();
  const auto own_or_none = [self](const Held& held) {
    return held.thread == self || held.thread == std::thread::id();
  };
  return std::all_of(passes_.begin(), passes_.end(), own_or_none) &&
         std::all_of(more_passes_.begin(), more_passes_.end(), own_or_none);
}
