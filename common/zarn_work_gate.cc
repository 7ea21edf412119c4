#include "common/zarn_work_gate.h"

#include <algorithm>

ZarnWorkGate::Pass::Pass(ZarnWorkGate& gate) : gate_(gate.Enter() ? &gate : nullptr) {}

ZarnWorkGate::Pass::~Pass() {
  if (gate_ != nullptr) gate_->Leave();
}

bool ZarnWorkGate::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!open_) return false;
  passes_.push_back(std::this_thread::get_id());
  return true;
}

void ZarnWorkGate::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  passes_.erase(std::find(passes_.begin(), passes_.end(), std::this_thread::get_id()));
  left_.notify_all();
}

void ZarnWorkGate::Close() {
  std::unique_lock<std::mutex> lock(mutex_);
  open_ = false;
  const std::thread::id self = std::this_thread::get_id();
  left_.wait(lock, [&] {
    return std::all_of(passes_.begin(), passes_.end(),
                       [&](const std::thread::id& thread) { return thread == self; });
  });
}
