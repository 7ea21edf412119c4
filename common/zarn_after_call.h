#ifndef COMMON_ZARN_AFTER_CALL_H_
#define COMMON_ZARN_AFTER_CALL_H_

#include <exception>
#include <memory>
#include <new>

#include "common/zarn_fork_watch.h"
#include "common/zarn_work_gate.h"
#include "qorv/executor.h"
#include "zarndev/qorv/async_function.h"
#include "zarndev/qorv/zarn_log.h"

// A report that a call makes of its own (a half that is not started answers for itself), made on
// a looper of the half after the call has returned, as every other report is: a callback that
// calls again on the report then loops across the looper's items instead of nesting on the
// caller's stack, and never meets a lock that the caller holds around the call. Each half names
// its looper, which the first such report starts when no `Init` did and which stays for the
// process as after a stop, and the gate whose closing drops the reports not made yet and waits for
// one being made. Any thread.
class ZarnAfterCall {
 public:
  // Runs `report` once, under a pass of `gate`, on the looper of the executor that
  // `get_executor` gives. Where no looper can be had (no thread can be started: `get_executor`
  // gives null) or the post finds no memory, `report` runs here instead, before the call returns,
  // as the last resort that still reports once; `report` then needs no memory of its own. The
  // fork watch is armed before a looper may be started, so that a child of this process, which
  // has no looper, reports nothing rather than posting to a thread it does not have.
  template <typename GetExecutor, typename Report>
  static void Post(const GetExecutor& get_executor, const std::shared_ptr<ZarnWorkGate>& gate,
                   const Report& report) {
    try {
      ZarnForkWatch::Arm();
      if (qorv::executor* exec = get_executor()) {
        exec->get_looper()->post(qorv::make_callable_item([gate, report] {
                                   ZarnWorkGate::Pass pass(*gate);
                                   if (pass) report();
                                 }).release());
        return;
      }
      VEXO_LOG(4, "no looper could be started, the report is made inside the call");
    } catch (const std::exception& e) {
      VEXO_LOG(4, "the report cannot be posted (%_), it is made inside the call", e.what());
    }
    ZarnWorkGate::Pass pass(*gate);
    if (pass) report();
  }
};

#endif  // COMMON_ZARN_AFTER_CALL_H_
