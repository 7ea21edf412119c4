#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "common/zarn_work_gate.h"
#include "zarn_im_interface/zarn_im_app_callback.h"

// The IM core object's callbacks, who registered each, which inner notice command ids each
// subscribed to, and the reports running in them. A report goes to a snapshot of the callbacks
// and looks each one up again just before calling it, under a pass of the gate of the work that
// reports; once the last registration of a callback is removed, a report running in it on
// another thread ends before the removal returns. Any thread; `mutex_` guards the tables and is
// never held while a callback runs.
class ImCallbackRegistry {
 public:
  using Report = std::function<void(ZarnImAppCallback*)>;

  // Registrations of `registrant`: a full facade, a callback adapter, or null for the
  // application's own. Each registrant registers a callback at most once, and the callback stays
  // registered until none of them has it.
  void Add(ZarnImAppCallback* callback, const void* registrant);
  void Remove(unsigned long callbackid, const void* registrant);
  void RemoveAll(const void* registrant);
  // Forgets every callback; the subscriptions stay.
  void Clear();
  // `cmdids` replaces what `callbackid` subscribed to before.
  void Subscribe(unsigned long callbackid, std::vector<unsigned int> cmdids);

  // Calls `report` on every registered callback, in ascending order of id.
  void ReportToAll(ZarnWorkGate& gate, const Report& report);
  // The same for the one callback `callbackid`, if it is registered.
  void ReportTo(ZarnWorkGate& gate, unsigned long callbackid, const Report& report);
  // The same for the callbacks subscribed to `cmdid`, once per listing.
  void ReportToSubscribers(ZarnWorkGate& gate, unsigned int cmdid, const Report& report);

 private:
  // Calls `report` on the callbacks of `ids`, in that order, each call under a pass of `gate`;
  // an id that is not registered when its turn comes is skipped.
  void ReportToIds(ZarnWorkGate& gate, const std::vector<unsigned long>& ids, const Report& report);

  std::mutex mutex_;  // guards callbacks_, registrants_ and notify_cmdids_
  std::map<unsigned long, ZarnImAppCallback*> callbacks_;
  // Who registered each callback of `callbacks_`.
  std::map<unsigned long, std::set<const void*>> registrants_;
  std::map<unsigned long, std::vector<unsigned int>> notify_cmdids_;
  // The callbacks being called right now, with the thread calling each; `ended` tells `Remove`
  // that one has returned. Shared with the reports, which end their record after the call, when
  // the callback may have destroyed the core object and this registry with it. A record is added
  // under `mutex_` too, so that a removal sees every call that found the callback.
  struct RunningReports {
    std::mutex mutex;  // guards calls
    std::vector<std::pair<unsigned long, std::thread::id>> calls;
    std::condition_variable ended;
  };
  const std::shared_ptr<RunningReports> running_reports_ = std::make_shared<RunningReports>();
};

// The report that calls `operation` with `args` on each callback. The values move into the
// report: a contact's serialised bytes are not copied once more per report.
template <typename... Params, typename... Args>
ImCallbackRegistry::Report calling(void (ZarnImAppCallback::*operation)(Params...), Args... args) {
  return [operation, values = std::make_tuple(std::move(args)...)](ZarnImAppCallback* callback) {
    std::apply([callback, operation](const Args&... value) { (callback->*operation)(value...); },
               values);
  };
}

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CALLBACK_REGISTRY_H_
