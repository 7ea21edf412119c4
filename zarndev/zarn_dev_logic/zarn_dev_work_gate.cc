/*
 * Admits work through a gate that can be shut. Each Pass enters only while the gate is open and
 * records its thread, and its destructor leaves again. Close shuts the gate, then blocks until
 * every pass still held belongs to the closing thread.
 */
#include "zarndev/zarn_dev_logic/zarn_dev_work_gate.h"

#include <algorithm>

ZarnDevWorkGate::Pass::Pass(ZarnDevWorkGate& gate) : gate_(gate.Enter() ? &gate : nullptr) {}

ZarnDevWorkGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->Leave();
}

bool ZarnDevWorkGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  passes_.push_back(std::this_thread::get_id());
  return true;
}

void ZarnDevWorkGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  passes_.erase(std::find(passes_.begin(), passes_.end(), std::this_thread::get_id()));
  left_.notify_all();
}

void ZarnDevWorkGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  const std::thread::id self = std::this_thread::get_id();
  // Passes of the calling thread are not waited for, so a close from inside a pass does not block
  // on itself.
  left_.wait(lock, [&] {
    return std::all_of(passes_.begin(), passes_.end(),
                       [&](const std::thread::id& thread) { return thread == self; });
  });
}
