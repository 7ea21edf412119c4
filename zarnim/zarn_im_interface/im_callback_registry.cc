#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_callback_registry.h"

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// True when `matches` holds for none of the reporters linked from `first`.
template <typename Reporter, typename Matches>
bool NoReporter(const Reporter* first, const Matches& matches) {
  for (const Reporter* reporter = first; reporter != nullptr; reporter = reporter->next) {
    if (matches(*reporter)) return false;
  }
  return true;
}

}  // namespace

void ImCallbackRegistry::Add(ZarnImAppCallback* callback, const void* registrant) {
  if (callback == nullptr) return;
  const auto id = reinterpret_cast<unsigned long>(callback);
  // The caller cannot tell a registration that failed: the entries are made first, again after a
  // pause where memory is short, and then moved in without allocating, so that a registration is
  // made whole or not at all.
  auto made = zarn_with_memory([&] {
    std::pair<decltype(callbacks_), decltype(registrants_)> entries;
    entries.first.emplace(id, callback);
    entries.second[id].insert(registrant);
    return entries;
  });
  ZarnLock lock(mutex_);
  if (callbacks_.insert(made.first.extract(id)).inserted) changes_.fetch_add(1);
  const auto known = registrants_.find(id);
  if (known == registrants_.end()) {
    registrants_.insert(made.second.extract(id));
  } else {
    known->second.insert(made.second.begin()->second.extract(registrant));
  }
}

void ImCallbackRegistry::Remove(unsigned long callbackid, const void* registrant) {
  {
    ZarnLock lock(mutex_);
    const auto it = registrants_.find(callbackid);
    if (it != registrants_.end() && it->second.erase(registrant) != 0 && it->second.empty()) {
      registrants_.erase(it);
      callbacks_.erase(callbackid);
      changes_.fetch_add(1);
    }
    // Another registrant keeps it: it goes on hearing reports, and nobody may free it yet.
    if (callbacks_.count(callbackid) != 0) return;
  }
  // The application may free the callback once this returns: a report to it running on another
  // thread ends first. One running on this thread is the caller's own and cannot be waited for.
  const std::thread::id self = std::this_thread::get_id();
  RunningReports& running = *running_reports_;
  // Counted before the reporters are looked at: one that ends its call after the look-up sees
  // the count and wakes this wait.
  running.waiting.fetch_add(1);
  ZarnLock lock(running.mutex);
  running.ended.wait(lock.Native(), [&] {
    running.mutex.AssertHeld();
    return NoReporter(running.reporters, [&](const Reporter& reporter) {
      return reporter.thread != self && reporter.calling == callbackid;
    });
  });
  running.waiting.fetch_sub(1);
}

void ImCallbackRegistry::RemoveAll(const void* registrant) {
  std::vector<unsigned long> ids;
  {
    ZarnLock lock(mutex_);
    for (const auto& entry : registrants_) {
      if (entry.second.count(registrant) != 0) ids.push_back(entry.first);
    }
  }
  for (unsigned long id : ids) Remove(id, registrant);
}

void ImCallbackRegistry::Clear() {
  ZarnLock lock(mutex_);
  callbacks_.clear();
  registrants_.clear();
  changes_.fetch_add(1);
}

void ImCallbackRegistry::WaitForReportsElsewhere() {
  const std::thread::id self = std::this_thread::get_id();
  RunningReports& running = *running_reports_;
  running.waiting.fetch_add(1);
  {
    ZarnLock lock(running.mutex);
    const auto here = [&](const Reporter& reporter) { return reporter.thread == self; };
    if (NoReporter(running.reporters, here)) {
      running.ended.wait(lock.Native(), [&] {
        running.mutex.AssertHeld();
        return NoReporter(running.reporters, [&](const Reporter& reporter) {
          return reporter.thread != self && reporter.calling != 0;
        });
      });
    }
  }
  running.waiting.fetch_sub(1);
}

void ImCallbackRegistry::Subscribe(unsigned long callbackid, std::vector<unsigned int> cmdids) {
  ZarnLock lock(mutex_);
  notify_cmdids_[callbackid] = std::move(cmdids);
}

void ImCallbackRegistry::ReportToAll(ZarnWorkGate& gate, const Report& report) {
  ReportToIds(gate, nullptr, report);
}

void ImCallbackRegistry::ReportSeriesToAll(ZarnWorkGate& gate, const char* name, std::size_t count,
                                           const SeriesReport& report) {
  ReportToIds(gate, nullptr, name, count, report);
}

void ImCallbackRegistry::ReportTo(ZarnWorkGate& gate, unsigned long callbackid,
                                  const Report& report) {
  const auto ids =
      zarn_with_memory([callbackid] { return std::vector<unsigned long>{callbackid}; });
  ReportToIds(gate, &ids, report);
}

void ImCallbackRegistry::ReportToSubscribers(ZarnWorkGate& gate, unsigned int cmdid,
                                             const Report& report) {
  // Subscribers in ascending callback id, once per listing; each is looked up when its turn
  // comes, so one removed meanwhile is skipped.
  const auto subscribers = zarn_with_memory([this, cmdid] {
    std::vector<unsigned long> found;
    ZarnLock lock(mutex_);
    for (const auto& entry : notify_cmdids_) {
      for (unsigned int subscribed : entry.second) {
        if (subscribed == cmdid) found.push_back(entry.first);
      }
    }
    return found;
  });
  ReportToIds(gate, &subscribers, report);
}

void ImCallbackRegistry::ReportToIds(ZarnWorkGate& gate, const std::vector<unsigned long>* ids,
                                     const Report& report) {
  ReportToIds(gate, ids, report.name, 1,
              [&report](ZarnImAppCallback* callback, std::size_t) { report.call(callback); });
}

unsigned long ImCallbackRegistry::Snapshot(const std::vector<unsigned long>* ids,
                                           std::vector<unsigned long>* targets,
                                           std::vector<ZarnImAppCallback*>* callbacks) {
  ZarnLock lock(mutex_);
  if (ids == nullptr) {
    targets->clear();
    for (const auto& entry : callbacks_) targets->push_back(entry.first);
  } else if (ids != targets) {
    *targets = *ids;
  }
  callbacks->clear();
  for (unsigned long id : *targets) {
    const auto found = callbacks_.find(id);
    callbacks->push_back(found != callbacks_.end() ? found->second : nullptr);
  }
  return changes_.load();
}

void ImCallbackRegistry::ReportToIds(ZarnWorkGate& gate, const std::vector<unsigned long>* ids,
                                     const char* name, std::size_t count,
                                     const SeriesReport& report) {
  ZarnWorkGate::Pass pass(gate);
  if (!pass) return;
  // Known to `Remove` until the run ends; through the shared record only, since the registry
  // may be gone by then.
  const std::shared_ptr<RunningReports> running = running_reports_;
  Reporter self;
  self.thread = std::this_thread::get_id();
  {
    ZarnLock lock(running->mutex);
    self.next = running->reporters;
    running->reporters = &self;
  }
  struct Ended {
    RunningReports* running;
    const Reporter* reporter;
    ~Ended() {
      {
        ZarnLock lock(running->mutex);
        Reporter** link = &running->reporters;
        while (*link != reporter) link = &(*link)->next;
        *link = reporter->next;
      }
      running->ended.notify_all();
    }
  } ended{running.get(), &self};

  std::vector<unsigned long> targets;
  std::vector<ZarnImAppCallback*> callbacks;
  // The changes that `targets` and `callbacks` are as of, and that `targets` was listed at.
  unsigned long seen = zarn_with_memory([&] { return Snapshot(ids, &targets, &callbacks); });
  unsigned long listed = seen;
  for (std::size_t index = 0; index < count; ++index) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // A callback may stop or destroy the object: then nothing after it runs, and the registry
      // is not touched again.
      if (!gate.IsOpen()) return;
      // A report to every callback goes to those registered when it starts.
      if (k == 0 && ids == nullptr && changes_ != listed) {
        try {
          seen = listed = zarn_with_memory([&] { return Snapshot(nullptr, &targets, &callbacks); });
        } catch (const std::bad_alloc&) {
          // Some callbacks have had reports of this run already: it cannot be begun again.
          VEXO_LOG(4, "no memory to list the callbacks again, %_ is told no more", name);
          return;
        }
        if (targets.empty()) break;
      }
      // Published before the callback is looked up again: a removal then either finds this
      // call and waits for it, or its change sends this reporter to look the callback up.
      self.calling = targets[k];
      // Looks the same ids up again: `callbacks` keeps its room, nothing is allocated.
      if (changes_ != seen) seen = Snapshot(&targets, &targets, &callbacks);
      if (callbacks[k] != nullptr) {
        zarn_call_out(name, [&] { report(callbacks[k], index); });
      }
      self.calling = 0;
      if (running->waiting > 0) {
        ZarnLock lock(running->mutex);
        running->ended.notify_all();
      }
    }
  }
}
