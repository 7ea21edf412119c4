#ifndef COMMON_ZARN_WORK_GATE_H_
#define COMMON_ZARN_WORK_GATE_H_

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

// Lets work that outlives the call which started it (a posted logout, a promise continuation)
// reach the interface object only while the object is started: each run holds a `Pass`, and
// `Close` refuses new passes and waits until the runs holding one have ended. The work shares
// the gate through std::shared_ptr, so a run that comes late still finds it. Any thread;
// `mutex_` guards the state.
class ZarnWorkGate {
 public:
  // Holds the gate for one run; converts to false when the gate was closed.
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
  void Close();
  // Whether the calling thread holds a pass: a `Close` on another thread then waits for it.
  bool HeldHere();
  // False once `Close` began: a run that holds its pass across several steps asks before each,
  // so that a `Close` waits for one step, not the whole run.
  bool IsOpen() const { return open_; }

 private:
  bool Enter();
  void Leave();

  // Whether every pass held belongs to the calling thread.
  bool OnlyOwnPasses() const;

  std::mutex mutex_;
  std::condition_variable left_;
  std::atomic<bool> open_{true};  // written under `mutex_`
  // The thread of each pass held. The first few are kept in place (an empty id where none is):
  // a gate made for one request, whose report takes a pass, then takes it without a heap block.
  std::array<std::thread::id, 2> passes_{};
  std::vector<std::thread::id> more_passes_;
};

#endif  // COMMON_ZARN_WORK_GATE_H_
