#ifndef COMMON_ZARN_REPORT_RELAY_H_
#define COMMON_ZARN_REPORT_RELAY_H_

#include <memory>
#include <utility>

#include "common/zarn_work_gate.h"
#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"
#include "zarndev/qorv/zarn_with_memory.h"

// Hands the reports that a closed library calls on its own threads to a target that may be
// destroyed while the library still reports. The library promises only that it starts no
// report once its callback is cleared; a report already running may go on. So the library is
// given an object that outlives every target (the relay's owner keeps it for the process), and
// `Attach` of another target and `Detach` return only once no report of another thread is
// inside the target they let go. Any thread.
template <class Callback>
class ZarnReportRelay {
 public:
  // Reports go to `target` from now on. The target it replaces is let go as by `Detach`, and may
  // be destroyed once this has returned. Attaching the target again changes nothing, so that a
  // report about to reach it is not dropped.
  void Attach(Callback* target) ZARN_EXCLUDES(mutex_) {
    // Made before anything changes, again after a pause where memory is short: the caller cannot
    // tell an attachment that failed, and one made half would report under the gate of the
    // target it replaced.
    std::shared_ptr<ZarnWorkGate> gate =
        zarn_with_memory([] { return std::make_shared<ZarnWorkGate>(); });
    {
      ZarnLock lock(mutex_);
      if (target == target_ && gate_ != nullptr) return;
      target_ = target;
      gate_.swap(gate);
    }
    // Now the gate of the target let go, if there was one.
    if (gate != nullptr) gate->Close();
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
    for (;;) {
      Callback* target = nullptr;
      std::shared_ptr<ZarnWorkGate> gate;
      {
        ZarnLock lock(mutex_);
        target = target_;
        gate = gate_;
      }
      if (gate == nullptr) return;
      const ZarnWorkGate::Pass pass(*gate);
      if (pass) {
        // The library's thread is not ours to end with what the target throws.
        qorv::contain("a report of the library could not be handled and is dropped",
                      [&] { (target->*method)(args...); });
        return;
      }
      // The target was let go since it was read: a replacement takes the report, a `Detach`
      // leaves no gate.
    }
  }

 private:
  ZarnMutex mutex_;
  Callback* target_ ZARN_GUARDED_BY(mutex_) = nullptr;
  std::shared_ptr<ZarnWorkGate> gate_ ZARN_GUARDED_BY(mutex_);
};

#endif  // COMMON_ZARN_REPORT_RELAY_H_
