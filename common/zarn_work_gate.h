#ifndef COMMON_ZARN_WORK_GATE_H_
#define COMMON_ZARN_WORK_GATE_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// Lets work that outlives the call which started it (a posted logout, a promise continuation)
// reach the interface object only while the object is started: each run holds a `Pass`, and
// `Close` refuses new passes and waits until the runs holding one have ended. The work shares
// the gate through std::shared_ptr, so a run that comes late still finds it. Any thread.
class ZarnWorkGate {
 public:
  // Holds the gate for one run; converts to false when the gate was closed. Throws
  // std::bad_alloc only where memory stays short.
  class Pass {
   public:
    explicit Pass(ZarnWorkGate& gate);
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

    explicit operator bool() const { return gate_ != nullptr; }

   private:
    ZarnWorkGate* gate_;
  };

  ZarnWorkGate() = default;
  ZarnWorkGate(const ZarnWorkGate&) = delete;
  ZarnWorkGate& operator=(const ZarnWorkGate&) = delete;

  // Refuses new passes, then waits for the passes held on other threads. Passes of the calling
  // thread are not waited for: a callback may stop the interface from inside a run.
  void Close() ZARN_EXCLUDES(mutex_);
  // Refuses new passes and returns at once: for a close from inside a report, whose wait for the
  // passes of another thread could be that thread's wait for this one.
  void Refuse() ZARN_EXCLUDES(mutex_);
  // Whether the calling thread holds a pass: a `Close` on another thread then waits for it.
  bool HeldHere() ZARN_EXCLUDES(mutex_);
  // False once `Close` began: a run that holds its pass across several steps asks before each,
  // so that a `Close` waits for one step, not the whole run.
  bool IsOpen() const { return open_; }

 private:
  bool Enter() ZARN_EXCLUDES(mutex_);
  // One try at a pass; throws std::bad_alloc when the first pass of a thread beyond those kept in
  // place finds no room.
  bool TryEnter() ZARN_EXCLUDES(mutex_);
  void Leave() ZARN_EXCLUDES(mutex_);

  // Whether every pass held belongs to the calling thread.
  bool OnlyOwnPasses() const ZARN_REQUIRES(mutex_);

  ZarnMutex mutex_;
  std::condition_variable left_;
  // Written under `mutex_`, read without it by `IsOpen`.
  std::atomic<bool> open_{true};
  // The passes one thread holds: a run nests them (a posted item, the operation it calls, the
  // report at its end), and a nested pass only counts, so that it needs no room.
  struct Held {
    std::thread::id thread;
    unsigned count = 0;
  };
  // The passes of a thread's entry, null when it holds none.
  Held* Find(std::thread::id thread) ZARN_REQUIRES(mutex_);

  // The threads holding passes. The first few are kept in place (an empty id where none is): a
  // gate made for one request, whose report takes a pass, then takes it without a heap block.
  std::array<Held, 2> passes_ ZARN_GUARDED_BY(mutex_){};
  std::vector<Held> more_passes_ ZARN_GUARDED_BY(mutex_);
};

#endif  // COMMON_ZARN_WORK_GATE_H_
