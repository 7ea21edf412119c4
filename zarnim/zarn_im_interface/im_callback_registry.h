#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/zarn_call_out.h"
#include "common/zarn_work_gate.h"
#include "zarn_im_interface/zarn_im_app_callback.h"
#include "zarndev/qorv/zarn_mutex.h"

// The IM core object's callbacks, who registered each, which inner notice command ids each
// subscribed to, and the reports running in them. Reports go to a snapshot of the callbacks,
// taken again whenever the registrations change, so that each call goes to a callback
// registered just before it, under a pass of the gate of the work that reports; once the last
// registration of a callback is removed, a report running in it on another thread ends before
// the removal returns. Any thread; `mutex_` is never held while a callback runs. A series of
// reports (a page of contacts) takes the locks once, not once per report. A report needs no
// memory of its own: without room for a snapshot, the callbacks are looked up one at a time.
class ImCallbackRegistry {
 public:
  // Room for this many registrations is made with the registry, so that those of a usual
  // application (its own callback and a few facades' and adapters') need no memory: a
  // registration returns nothing, and one lost to a shortage would lose every report of the
  // object's life. More overflow to the heap.
  static constexpr std::size_t kReservedRegistrations = 8;

  ImCallbackRegistry();

  // A report to one callback, and the name of the callback operation it calls, for the log line
  // of one that throws.
  struct Report {
    const char* name;
    std::function<void(ZarnImAppCallback*)> call;
  };
  // Report `index` of a series to one callback.
  using SeriesReport = std::function<void(ZarnImAppCallback*, std::size_t index)>;

  // Registrations of `registrant`: a full facade, a callback adapter, or null for the
  // application's own. Each registrant registers a callback at most once, and the callback stays
  // registered until none of them has it. Neither allocates within the reserved room.
  void Add(ZarnImAppCallback* callback, const void* registrant) ZARN_EXCLUDES(mutex_);
  void Remove(unsigned long callbackid, const void* registrant) ZARN_EXCLUDES(mutex_);
  void RemoveAll(const void* registrant) ZARN_EXCLUDES(mutex_);
  // Forgets every callback; the subscriptions stay.
  void Clear();
  // Returns once no report runs in a callback on another thread, at once on a thread that runs
  // one itself: what a stopped object still has running is a report that stopped it from inside,
  // and its callback must not be freed under it.
  void WaitForReportsElsewhere();
  // `cmdids` replaces what `callbackid` subscribed to before.
  void Subscribe(unsigned long callbackid, std::vector<unsigned int> cmdids);

  // Calls `report` on every registered callback, in ascending order of id.
  void ReportToAll(ZarnWorkGate& gate, const Report& report);
  // Calls `operation` with `args` on every registered callback, in ascending order of id. The
  // values are passed as they are, not copied: a report of values at hand needs no memory.
  template <typename... Params, typename... Args>
  void ReportToAll(ZarnWorkGate& gate, void (ZarnImAppCallback::*operation)(Params...),
                   const Args&... args);
  // The same for the one callback `callbackid`, if it is registered.
  void ReportTo(ZarnWorkGate& gate, unsigned long callbackid, const Report& report);
  template <typename... Params, typename... Args>
  void ReportTo(ZarnWorkGate& gate, unsigned long callbackid,
                void (ZarnImAppCallback::*operation)(Params...), const Args&... args);
  // The ids of the callbacks registered now, in ascending order; throws std::bad_alloc when they
  // cannot be listed.
  std::vector<unsigned long> Registered() ZARN_EXCLUDES(mutex_);
  // Calls `report` on those of the callbacks `ids` that are still registered, in ascending order.
  void ReportToListed(ZarnWorkGate& gate, const std::vector<unsigned long>& ids,
                      const Report& report);
  // The same for the callbacks subscribed to `cmdid`, once per listing.
  void ReportToSubscribers(ZarnWorkGate& gate, unsigned int cmdid, const Report& report);
  // Reports 0 to `count` - 1 of a series, each to every registered callback in ascending order
  // of id before the next report; each calls the callback operation `name`.
  void ReportSeriesToAll(ZarnWorkGate& gate, const char* name, std::size_t count,
                         const SeriesReport& report);

 private:
  // One thread's run of reports, known to `Remove` while it lasts: the callback it is calling
  // right now (0 between calls).
  // Each lives on its thread's stack and is linked in without allocating: a report must not be
  // lost for want of room in a list.
  struct Reporter {
    std::thread::id thread;
    std::atomic<unsigned long> calling{0};
    Reporter* next = nullptr;
  };
  // The reporters running, shared with them: a callback may destroy the core object, and this
  // registry with it, while a reporter is inside the call.
  struct RunningReports {
    ZarnMutex mutex;
    Reporter* reporters ZARN_GUARDED_BY(mutex) = nullptr;
    // Removals waiting for a call to end; a reporter that ends a call wakes them only when
    // there are any.
    std::atomic<int> waiting{0};
    std::condition_variable ended;
  };

  // Calls reports 0 to `count` - 1 on the callbacks of the `id_count` ids at `ids`, in ascending
  // order (every registered one when `ids` is null), report after report, each call under a pass
  // of `gate` while it is open; an id that is not registered when its turn comes is skipped. The
  // one place where the IM half calls the application: what a callback throws is logged under
  // `name` and goes no further, and the reports go on as if it had returned. Needs no memory:
  // where a snapshot of the callbacks cannot be taken, `Walk` looks them up one at a time.
  void ReportToIds(ZarnWorkGate& gate, const unsigned long* ids, std::size_t id_count,
                   const char* name, std::size_t count, const SeriesReport& report)
      ZARN_EXCLUDES(mutex_);
  // The same for one report.
  void ReportToIds(ZarnWorkGate& gate, const unsigned long* ids, std::size_t id_count,
                   const Report& report);
  // Calls `operation` with `args`, bound in place, on the callbacks of `ids` as `ReportToIds`.
  template <typename... Params, typename... Args>
  void CallOnIds(ZarnWorkGate& gate, const unsigned long* ids, std::size_t id_count,
                 void (ZarnImAppCallback::*operation)(Params...), const Args&... args);
  // Sets `targets` to the ids at `ids` (every registered id when null) and `callbacks` to the
  // callback of each (null when it is not registered); returns the count of changes they are as
  // of. Throws std::bad_alloc when the lists cannot grow.
  unsigned long Snapshot(const unsigned long* ids, std::size_t id_count,
                         std::vector<unsigned long>* targets,
                         std::vector<ZarnImAppCallback*>* callbacks) ZARN_EXCLUDES(mutex_);
  // Reports `from` to `count` - 1 as `ReportToIds` makes them, without a snapshot: each callback
  // is looked up under `mutex_` when its turn comes (the next registered id above the last one
  // called), and `self` publishes it before the lock is let go. Allocates nothing.
  void Walk(ZarnWorkGate& gate, Reporter& self, RunningReports& running, const unsigned long* ids,
            std::size_t id_count, const char* name, std::size_t from, std::size_t count,
            const SeriesReport& report) ZARN_EXCLUDES(mutex_);
  // Ends `self`'s call: a removal waiting for it is woken.
  static void EndCall(Reporter& self, RunningReports& running);

  // One registrant's registration of a callback.
  struct Registration {
    unsigned long id;
    ZarnImAppCallback* callback;
    const void* registrant;
  };
  // The first registration of `id` in `registrations_`, null when it has none.
  const Registration* Find(unsigned long id) const ZARN_REQUIRES(mutex_);

  ZarnMutex mutex_;
  // In ascending order of callback id; a callback is registered while it has one. Its capacity only
  // grows, so that room once made is kept for later registrations.
  std::vector<Registration> registrations_ ZARN_GUARDED_BY(mutex_);
  std::map<unsigned long, std::vector<unsigned int>> notify_cmdids_ ZARN_GUARDED_BY(mutex_);
  // Counts the changes of the registered callbacks; written under `mutex_`, read without it by the
  // reporters, which take a new snapshot when it moved.
  std::atomic<unsigned long> changes_{0};
  const std::shared_ptr<RunningReports> running_reports_ = std::make_shared<RunningReports>();
};

// The name of a callback operation, for a log line.
template <typename... Params>
const char* callback_name(void (ZarnImAppCallback::*operation)(Params...)) {
  using C = ZarnImAppCallback;
  return zarn_callback_name(
      operation, std::pair{&C::OnReceiveAppResponse, "OnReceiveAppResponse"},
      std::pair{&C::OnReceiveAppMessage, "OnReceiveAppMessage"},
      std::pair{&C::OnReceiveCertainMessage, "OnReceiveCertainMessage"},
      std::pair{&C::OnAppSessionTimeout, "OnAppSessionTimeout"},
      std::pair{&C::OnImLoginComplete, "OnImLoginComplete"},
      std::pair{&C::OnLogoutComplete, "OnLogoutComplete"},
      std::pair{&C::OnGetThingTicket, "OnGetThingTicket"},
      std::pair{&C::OnGetPublicAccountQrCode, "OnGetPublicAccountQrCode"},
      std::pair{&C::OnThingTicketAndQrCodeTimeout, "OnThingTicketAndQrCodeTimeout"},
      std::pair{&C::OnCreateImVoipRoom, "OnCreateImVoipRoom"},
      std::pair{&C::OnReceiveZarnVoipNotify, "OnReceiveZarnVoipNotify"},
      std::pair{&C::OnReceiveZarnThirdNotify, "OnReceiveZarnThirdNotify"},
      std::pair{&C::OnHandupVoipComplete, "OnHandupVoipComplete"},
      std::pair{&C::OnSendMsgResult, "OnSendMsgResult"},
      std::pair{&C::OnAvatarUpdate, "OnAvatarUpdate"},
      std::pair{&C::OnNicknameUpdate, "OnNicknameUpdate"},
      std::pair{&C::OnUpdateContactAlias, "OnUpdateContactAlias"},
      std::pair{&C::OnContactVerifyRequestUpdate, "OnContactVerifyRequestUpdate"},
      std::pair{&C::OnHandleContactVerifyRequestComplete, "OnHandleContactVerifyRequestComplete"},
      std::pair{&C::OnInitContactsComplete, "OnInitContactsComplete"},
      std::pair{&C::OnContactUpdate, "OnContactUpdate"},
      std::pair{&C::OnContactsCleared, "OnContactsCleared"},
      std::pair{&C::OnInviteVoipComplete, "OnInviteVoipComplete"},
      std::pair{&C::OnVoipHanguped, "OnVoipHanguped"});
}

// The report that calls `operation` with copies of `args` on each callback, to be kept or posted;
// throws std::bad_alloc while memory is short.
template <typename... Params, typename... Args>
ImCallbackRegistry::Report calling(void (ZarnImAppCallback::*operation)(Params...),
                                   const Args&... args) {
  return ImCallbackRegistry::Report{
      callback_name(operation),
      [operation, values = std::make_tuple(args...)](ZarnImAppCallback* callback) {
        std::apply(
            [callback, operation](const auto&... value) { (callback->*operation)(value...); },
            values);
      }};
}

template <typename... Params, typename... Args>
void ImCallbackRegistry::ReportToAll(ZarnWorkGate& gate,
                                     void (ZarnImAppCallback::*operation)(Params...),
                                     const Args&... args) {
  CallOnIds(gate, nullptr, 0, operation, args...);
}

template <typename... Params, typename... Args>
void ImCallbackRegistry::ReportTo(ZarnWorkGate& gate, unsigned long callbackid,
                                  void (ZarnImAppCallback::*operation)(Params...),
                                  const Args&... args) {
  CallOnIds(gate, &callbackid, 1, operation, args...);
}

template <typename... Params, typename... Args>
void ImCallbackRegistry::CallOnIds(ZarnWorkGate& gate, const unsigned long* ids,
                                   std::size_t id_count,
                                   void (ZarnImAppCallback::*operation)(Params...),
                                   const Args&... args) {
  // Reached through one reference, so that the function holding it keeps it in its own room.
  const auto values = std::forward_as_tuple(args...);
  const auto bound = std::make_pair(operation, &values);
  ReportToIds(gate, ids, id_count, callback_name(operation), 1,
              [&bound](ZarnImAppCallback* callback, std::size_t) {
                std::apply([&](const auto&... value) { (callback->*bound.first)(value...); },
                           *bound.second);
              });
}

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_
