#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CORE_CONTEXT_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CORE_CONTEXT_H_

#include <functional>
#include <memory>
#include <new>
#include <string>
#include <tuple>
#include <utility>

#include "common/zarn_result_codes.h"
#include "common/zarn_work_gate.h"
#include "zarndev/qorv/lambda_traits.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_callback_registry.h"
#include "zarnim/zarn_im_interface/im_cancel_table.h"

class ImAccount;
class ImNetwork;

// What the pieces of the IM core object (its push dispatch, raw requests, login chain, message
// sends, own profile and voice-call rooms) reach of it, and all they reach: the current start with
// its account and network object, the callbacks, the cancellable calls and the work it posts as its
// own. The core object implements it and hands it to each piece for the core's whole life.
// Thread rule: any thread. The start's account and network object are reached only under a true
// `StartPass`, which `Uninit` waits for before it lets go of them.
class ImCoreContext {
 public:
  using Gate = std::shared_ptr<ZarnWorkGate>;
  // What an operation started now belongs to: the gate of the current `Init` (a fresh one while
  // not initialised) and whether the object is initialised.
  struct Session {
    Gate gate;
    bool inited = false;
  };
  // A pass of the current start for one operation: true while the object is initialised, and
  // then what the start made (account, network object, contact manager) stays until the pass
  // ends.
  class StartPass {
   public:
    explicit StartPass(ImCoreContext& core);
    explicit operator bool() const { return pass_ && session_.inited; }
    const Gate& gate() const { return session_.gate; }

   private:
    const Session session_;
    ZarnWorkGate::Pass pass_;
  };

  ImCoreContext(const ImCoreContext&) = delete;
  ImCoreContext& operator=(const ImCoreContext&) = delete;

  virtual Session CurrentSession() = 0;
  // The account and the network object of the current start.
  virtual ImAccount* Account() = 0;
  virtual ImNetwork* Network() = 0;
  virtual ImCallbackRegistry& Callbacks() = 0;
  virtual ImCancelTable& Cancels() = 0;
  // The core's own operations of these names: its application id, and the sync that a notice of
  // the server asks for.
  virtual std::string AppId() = 0;
  virtual void StartImSync(unsigned int scene, unsigned int selector) = 0;
  // Posts `work` to the dispatch looper with the core object as owner, to run under a pass of
  // the current gate; false (nothing posted) when the object is not initialised. The pass held
  // while posting makes `Uninit` sweep the queue only after the post, so no item of a start
  // outlives it.
  virtual bool PostOwned(std::function<void(const Gate&)> work) = 0;

  // True for a pass of an initialised object; otherwise logs "Not init, please init first!!!" as
  // `function` did.
  static bool Started(const StartPass& started, const char* function = __builtin_FUNCTION());
  // Logs "Not init, please init first!!!" as `function` did.
  static void LogNotInit(const char* function = __builtin_FUNCTION());
  // The one report of an operation that finds the object not started: `operation` with `args` to
  // the callbacks registered now that are still registered when it is made, on the IM request
  // looper once the operation has returned (see `ZarnAfterCall`), under a pass of the current
  // gate, which the stop of a start made meanwhile closes and the object's end too: a callback
  // registered after the call never hears it. Inside the operation only where no looper or no
  // memory can be had.
  template <typename... Params, typename... Args>
  void ReportNotStarted(void (ZarnImAppCallback::*operation)(Params...), const Args&... args);
  // The same for a report made before.
  void ReportNotStarted(const ImCallbackRegistry::Report& report);

  // A cancellable operation of `type`, whose request goes out on the dispatch looper: a newer
  // call of the type, `Cancel` or `Uninit` ends it without a report. The call takes its serial
  // now and is posted (or, when the object is not initialised, logged and answered with the
  // not-started code); there, unless a newer call or a cancel came meanwhile, `start` sends the
  // request and returns its promise, which `RegisterCall` takes over. `failure` with a code and
  // `values` (known now) is the call's failure report: made with the call for the half's
  // out-of-memory code, it is sent instead of the call's own when the request cannot be sent or
  // its report cannot be made for lack of memory. For a call whose result only its report needs.
  static constexpr auto kNoLog = [](const auto&...) {};
  template <typename Start, typename Log, typename Report, typename... Params, typename... Values>
  void PostCall(ImCancelType type, Start start, Log log, Report report,
                void (ZarnImAppCallback::*failure)(int, Params...), const Values&... values);
  // The same for work that runs on for an operation accepted earlier: false, with nothing posted
  // or reported, when the object is not initialised (a stop ended the operation).
  template <typename Start, typename Log, typename Report, typename... Params, typename... Values>
  bool TryPostCall(ImCancelType type, Start start, Log log, Report report,
                   void (ZarnImAppCallback::*failure)(int, Params...), const Values&... values);
  // A report that `PostCall` and `RegisterCall` make apart from the step of its request: one
  // that writes a file. That step runs under its promise's lock; it ends the call and posts the
  // report, which then runs on the dispatch looper under a pass of the start (none when the
  // object is stopping meanwhile).
  template <typename Report>
  struct Apart {
    Report report;
  };
  template <typename Report>
  static Apart<Report> MadeApart(Report report) {
    return {std::move(report)};
  }
  // Registers `request`, the request of the call `serial` of `type`, in the cancel table. When it
  // settles, under a pass of `gate`: `log` sees its values; then, if the call is still the newest
  // of its type (its entry now gone), what `report` makes of them goes to every callback, or
  // `failed` where that cannot be made or posted for lack of memory. `start` sends the request
  // and returns its promise; what the call's end needs (its entry in the cancel table, its step,
  // its failure report) is made before, while memory is there, so that nothing of it can be
  // missing once the request is out. What `start` or those throw (no memory) goes to the caller,
  // with nothing sent or registered.
  template <typename Start, typename Log, typename Report>
  void RegisterCall(ImCancelType type, const Gate& gate, unsigned long serial, Start start,
                    const Log& log, const Report& report, ImCallbackRegistry::Report failed);

 protected:
  ImCoreContext() = default;
  ~ImCoreContext() = default;

 private:
  // Posts `report` to the callbacks registered now, as `ReportNotStarted` says; throws
  // std::bad_alloc, having posted nothing, when they cannot be listed.
  void ReportAfterCall(const Gate& gate, ImCallbackRegistry::Report report);
  // `body`, which takes any values, as a continuation that takes those of `Typed`'s parameters:
  // a promise offers its values only to a continuation of their types.
  template <typename Typed, typename Body, typename... Values>
  static auto TakingValuesOf(Body body, std::tuple<Values...>*);
  template <typename Typed, typename Body>
  static auto TakingValuesOf(Body body);
  // The function that makes a report, also of one made apart.
  template <typename Report>
  struct Maker {
    using type = Report;
  };
  template <typename Report>
  struct Maker<Apart<Report>> {
    using type = Report;
  };
  // Makes the report of `values` and sends it to every callback, now or apart; `failed` instead,
  // now, when that needs memory that is missing.
  template <typename Report, typename... Values>
  void SendReport(ZarnWorkGate& gate, const Report& report,
                  const ImCallbackRegistry::Report& failed, const Values&... values);
  template <typename Report, typename... Values>
  void SendReport(ZarnWorkGate& gate, const Apart<Report>& apart,
                  const ImCallbackRegistry::Report& failed, const Values&... values);
};

template <typename... Params, typename... Args>
void ImCoreContext::ReportNotStarted(void (ZarnImAppCallback::*operation)(Params...),
                                     const Args&... args) {
  const Gate gate = CurrentSession().gate;
  try {
    ReportAfterCall(gate, calling(operation, args...));
  } catch (const std::bad_alloc&) {
    // The values cannot be copied to go to the looper: they are reported here, in place, which
    // needs no memory.
    Callbacks().ReportToAll(*gate, operation, args...);
  }
}

template <typename Start, typename Log, typename Report, typename... Params, typename... Values>
void ImCoreContext::PostCall(ImCancelType type, Start start, Log log, Report report,
                             void (ZarnImAppCallback::*failure)(int, Params...),
                             const Values&... values) {
  if (!TryPostCall(type, start, log, report, failure, values...)) {
    LogNotInit();
    ReportNotStarted(failure, kZarnImErrNotStarted, values...);
  }
}

template <typename Start, typename Log, typename Report, typename... Params, typename... Values>
bool ImCoreContext::TryPostCall(ImCancelType type, Start start, Log log, Report report,
                                void (ZarnImAppCallback::*failure)(int, Params...),
                                const Values&... values) {
  const unsigned long serial = Cancels().NewCall(type);
  return PostOwned([this, type, serial, start, log, report,
                    failed = calling(failure, kZarnImErrNoMemory, values...)](const Gate& gate) {
    // Overtaken while it waited in the queue: its request does not go out at all.
    if (!Cancels().IsNewest(type, serial)) return;
    try {
      RegisterCall(type, gate, serial, start, log, report, failed);
    } catch (const std::bad_alloc&) {
      // Nothing went out, and nothing else would report the call.
      VEXO_LOG(4, "no memory to send the request of a call, it ends with %_", kZarnImErrNoMemory);
      Callbacks().ReportToAll(*gate, failed);
    }
  });
}

template <typename Start, typename Log, typename Report>
void ImCoreContext::RegisterCall(ImCancelType type, const Gate& gate, unsigned long serial,
                                 Start start, const Log& log, const Report& report,
                                 ImCallbackRegistry::Report failed) {
  ImCancelTable::Entry entry = ImCancelTable::MakeEntry(type);
  // The request's promise, held weakly: the step must not keep its own promise alive. Known
  // once the request is out, before the step can run.
  const auto own = std::make_shared<std::weak_ptr<qorv::promise_base>>();
  // The step runs under the lock of its request's promise, which a cancel of the entry takes:
  // the entry ends before the report, so that no cancel waits for the application's callback.
  qorv::promise step = qorv::make_promise([](qorv::deferred) {});
  step.then(TakingValuesOf<typename Maker<Report>::type>(
      [this, type, gate, serial, own, log, report,
       failed = std::move(failed)](const auto&... values) {
        // Checked before any member is reached: the object may be gone when the answer comes.
        ZarnWorkGate::Pass pass(*gate);
        if (!pass) return;
        log(values...);
        if (!Cancels().EndCall(type, *own, serial)) return;
        SendReport(*gate, report, failed, values...);
      }));
  qorv::promise request = start();
  *own = request.state();
  Cancels().SetCancel(type, request, serial, std::move(entry));
  request.forward_to(step);
}

template <typename Report, typename... Values>
void ImCoreContext::SendReport(ZarnWorkGate& gate, const Report& report,
                               const ImCallbackRegistry::Report& failed, const Values&... values) {
  // The call has ended: nothing but this step would report it. Sending needs no memory, so what
  // runs short is the making of the report, before any callback heard it.
  try {
    Callbacks().ReportToAll(gate, report(values...));
  } catch (const std::bad_alloc&) {
    VEXO_LOG(4, "no memory to make the report of a call, it ends with %_", kZarnImErrNoMemory);
    Callbacks().ReportToAll(gate, failed);
  }
}

template <typename Report, typename... Values>
void ImCoreContext::SendReport(ZarnWorkGate& gate, const Apart<Report>& apart,
                               const ImCallbackRegistry::Report& failed, const Values&... values) {
  try {
    PostOwned([this, report = apart.report, failed, values...](const Gate& gate) {
      SendReport(*gate, report, failed, values...);
    });
  } catch (const std::bad_alloc&) {
    // Its own report cannot be carried to the dispatch looper: the one made with the call goes
    // from here.
    VEXO_LOG(4, "no memory to post the report of a call, it ends with %_", kZarnImErrNoMemory);
    Callbacks().ReportToAll(gate, failed);
  }
}

template <typename Typed, typename Body, typename... Values>
auto ImCoreContext::TakingValuesOf(Body body, std::tuple<Values...>*) {
  return [body = std::move(body)](const Values&... values) { body(values...); };
}

template <typename Typed, typename Body>
auto ImCoreContext::TakingValuesOf(Body body) {
  using Values = typename qorv::lambda_traits<Typed>::args_tuple;
  return TakingValuesOf<Typed>(std::move(body), static_cast<Values*>(nullptr));
}

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CORE_CONTEXT_H_
