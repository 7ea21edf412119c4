#ifndef COMMON_ZARN_REPORT_RELAY_H_
#define COMMON_ZARN_REPORT_RELAY_H_

#include <memory>

#include "common/zarn_work_gate.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// Hands the reports that a closed library calls on its own threads to a target that may be
// destroyed while the library still reports. The library promises only that it starts no
// report once its callback is cleared; a report already running may go on. So the library is
// given an object that outlives every target (the relay's owner keeps it for the process), and
// `Detach` returns only once no report of another thread is inside the target. Any thread.
template <class Callback>
class ZarnReportRelay {
 public:
  void Attach(Callback* target) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    target_ = target;
    gate_ = std::make_shared<ZarnWorkGate>();
  }

  // After it returns no report reaches the target, except one that runs on the calling thread
  // (a target may be stopped from inside its own report).
  void Detach() ZARN_EXCLUDES(mutex_) {
    std::shared_ptr<ZarnWorkGate> gate;
    {
      ZarnLock lock(mutex_);
      target_ = nullptr;
      gate.swap(gate_);
    }
    if (gate != nullptr) gate->Close();
  }

  // Calls `method` of the target with `args` while one is attached.
  template <class Method, class... Args>
  void Forward(Method method, Args... args) ZARN_EXCLUDES(mutex_) {
    Callback* target = nullptr;
    std::shared_ptr<ZarnWorkGate> gate;
    {
      ZarnLock lock(mutex_);
      target = target_;
      gate = gate_;
    }
    if (gate == nullptr) return;
    const ZarnWorkGate::Pass pass(*gate);
    // The library's thread is not ours to end with what the target throws.
    if (pass) {
      qorv::contain("a report of the library could not be handled and is dropped",
                    [&] { (target->*method)(args...); });
    }
  }

 private:
  ZarnMutex mutex_;
  Callback* target_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<ZarnWorkGate> gate_ ZARN_GUARDED_BY(mutex_);
};

#endif  // COMMON_ZARN_REPORT_RELAY_H_
