#include "zarnim/zarn_im_interface/im_callback_registry.h"

#include <algorithm>

void ImCallbackRegistry::Add(ZarnImAppCallback* callback, const void* registrant) {
  if (callback == nullptr) return;
  const auto id = reinterpret_cast<unsigned long>(callback);
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.emplace(id, callback);
  registrants_[id].insert(registrant);
}

void ImCallbackRegistry::Remove(unsigned long callbackid, const void* registrant) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = registrants_.find(callbackid);
    if (it != registrants_.end() && it->second.erase(registrant) != 0 && it->second.empty()) {
      registrants_.erase(it);
      callbacks_.erase(callbackid);
    }
    // Another registrant keeps it: it goes on hearing reports, and nobody may free it yet.
    if (callbacks_.count(callbackid) != 0) return;
  }
  // The application may free the callback once this returns: a report to it running on another
  // thread ends first. One running on this thread is the caller's own and cannot be waited for.
  const std::thread::id self = std::this_thread::get_id();
  RunningReports& running = *running_reports_;
  std::unique_lock<std::mutex> lock(running.mutex);
  running.ended.wait(lock, [&] {
    return std::none_of(running.calls.begin(), running.calls.end(), [&](const auto& call) {
      return call.first == callbackid && call.second != self;
    });
  });
}

void ImCallbackRegistry::RemoveAll(const void* registrant) {
  std::vector<unsigned long> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : registrants_) {
      if (entry.second.count(registrant) != 0) ids.push_back(entry.first);
    }
  }
  for (unsigned long id : ids) Remove(id, registrant);
}

void ImCallbackRegistry::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  callbacks_.clear();
  registrants_.clear();
}

void ImCallbackRegistry::Subscribe(unsigned long callbackid, std::vector<unsigned int> cmdids) {
  std::lock_guard<std::mutex> lock(mutex_);
  notify_cmdids_[callbackid] = std::move(cmdids);
}

void ImCallbackRegistry::ReportToAll(ZarnWorkGate& gate, const Report& report) {
  std::vector<unsigned long> ids;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : callbacks_) ids.push_back(entry.first);
  }
  ReportToIds(gate, ids, report);
}

void ImCallbackRegistry::ReportTo(ZarnWorkGate& gate, unsigned long callbackid,
                                  const Report& report) {
  ReportToIds(gate, {callbackid}, report);
}

void ImCallbackRegistry::ReportToSubscribers(ZarnWorkGate& gate, unsigned int cmdid,
                                             const Report& report) {
  // Subscribers in ascending callback id, once per listing; each is looked up when its turn
  // comes, so one removed meanwhile is skipped.
  std::vector<unsigned long> subscribers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : notify_cmdids_) {
      for (unsigned int subscribed : entry.second) {
        if (subscribed == cmdid) subscribers.push_back(entry.first);
      }
    }
  }
  ReportToIds(gate, subscribers, report);
}

void ImCallbackRegistry::ReportToIds(ZarnWorkGate& gate, const std::vector<unsigned long>& ids,
                                     const Report& report) {
  const std::thread::id self = std::this_thread::get_id();
  const std::shared_ptr<RunningReports> running = running_reports_;
  for (unsigned long id : ids) {
    // A callback may stop or destroy the object: the ones after it then hear nothing.
    ZarnWorkGate::Pass pass(gate);
    if (!pass) return;
    ZarnImAppCallback* callback = nullptr;
    {
      // Looked up again: one removed by an earlier callback of this report is not called.
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = callbacks_.find(id);
      if (found == callbacks_.end()) continue;
      callback = found->second;
      std::lock_guard<std::mutex> record(running->mutex);
      running->calls.emplace_back(id, self);
    }
    // Ended also when the application's callback throws, so that no `Remove` waits on; through
    // the shared record only, since the registry may be gone.
    struct Ended {
      RunningReports* running;
      std::pair<unsigned long, std::thread::id> call;
      ~Ended() {
        {
          std::lock_guard<std::mutex> lock(running->mutex);
          auto& calls = running->calls;
          calls.erase(std::find(calls.begin(), calls.end(), call));
        }
        running->ended.notify_all();
      }
    } ended{running.get(), {id, self}};
    report(callback);
  }
}
