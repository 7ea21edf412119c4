#define VEXO_TAG "ImAppInterfaceImpl"

#include "zarnim/zarn_im_interface/im_callback_registry.h"

#include <algorithm>

#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarndev/qorv/zarn_with_memory.h"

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

ImCallbackRegistry::ImCallbackRegistry() {
  ZarnLock lock(mutex_);
  registrations_.reserve(kReservedRegistrations);
}

const ImCallbackRegistry::Registration* ImCallbackRegistry::Find(unsigned long id) const {
  const auto found = std::lower_bound(
      registrations_.begin(), registrations_.end(), id,
      [](const Registration& registration, unsigned long key) { return registration.id < key; });
  return found != registrations_.end() && found->id == id ? &*found : nullptr;
}

void ImCallbackRegistry::Add(ZarnImAppCallback* callback, const void* registrant) {
  if (callback == nullptr) return;
  const Registration added{reinterpret_cast<unsigned long>(callback), callback, registrant};
  for (;;) {
    std::size_t needed = 0;
    {
      ZarnLock lock(mutex_);
      // After the registrations of the same callback, so that the order stays by id.
      auto at = registrations_.begin();
      while (at != registrations_.end() && at->id <= added.id) {
        if (at->id == added.id && at->registrant == registrant) return;
        ++at;
      }
      if (registrations_.size() < registrations_.capacity()) {
        if (Find(added.id) == nullptr) changes_.fetch_add(1);
        registrations_.insert(at, added);
        return;
      }
      needed = registrations_.capacity() * 2;
    }
    // Beyond the reserved room: more is made outside the lock, again after a pause where memory
    // is short, since the caller cannot tell a registration that failed; the registrations move
    // into it without allocating.
    std::vector<Registration> larger;
    zarn_with_memory([&] { larger.reserve(needed); });
    ZarnLock lock(mutex_);
    if (registrations_.capacity() < needed) {
      larger.assign(registrations_.begin(), registrations_.end());
      registrations_.swap(larger);
    }
  }
}

void ImCallbackRegistry::Remove(unsigned long callbackid, const void* registrant) {
  {
    ZarnLock lock(mutex_);
    const auto it = std::find_if(
        registrations_.begin(), registrations_.end(), [&](const Registration& registration) {
          return registration.id == callbackid && registration.registrant == registrant;
        });
    const bool removed = it != registrations_.end();
    if (removed) registrations_.erase(it);
    // Another registrant keeps it: it goes on hearing reports, and nobody may free it yet.
    if (Find(callbackid) != nullptr) return;
    if (removed) changes_.fetch_add(1);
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
  // One registration at a time, found again after each removal (which may wait for a report):
  // no list of them is made.
  for (;;) {
    unsigned long id = 0;
    {
      ZarnLock lock(mutex_);
      const auto it = std::find_if(registrations_.begin(), registrations_.end(),
                                   [registrant](const Registration& registration) {
                                     return registration.registrant == registrant;
                                   });
      if (it == registrations_.end()) return;
      id = it->id;
    }
    Remove(id, registrant);
  }
}

void ImCallbackRegistry::Clear() {
  ZarnLock lock(mutex_);
  registrations_.clear();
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
  ReportToIds(gate, nullptr, 0, report);
}

void ImCallbackRegistry::ReportSeriesToAll(ZarnWorkGate& gate, const char* name, std::size_t count,
                                           const SeriesReport& report) {
  ReportToIds(gate, nullptr, 0, name, count, report);
}

void ImCallbackRegistry::ReportTo(ZarnWorkGate& gate, unsigned long callbackid,
                                  const Report& report) {
  ReportToIds(gate, &callbackid, 1, report);
}

std::vector<unsigned long> ImCallbackRegistry::Registered() {
  std::vector<unsigned long> ids;
  ZarnLock lock(mutex_);
  for (const Registration& registration : registrations_) {
    if (ids.empty() || ids.back() != registration.id) ids.push_back(registration.id);
  }
  return ids;
}

void ImCallbackRegistry::ReportToListed(ZarnWorkGate& gate, const std::vector<unsigned long>& ids,
                                        const Report& report) {
  if (!ids.empty()) ReportToIds(gate, ids.data(), ids.size(), report);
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
  if (!subscribers.empty()) ReportToIds(gate, subscribers.data(), subscribers.size(), report);
}

void ImCallbackRegistry::ReportToIds(ZarnWorkGate& gate, const unsigned long* ids,
                                     std::size_t id_count, const Report& report) {
  ReportToIds(gate, ids, id_count, report.name, 1,
              [&report](ZarnImAppCallback* callback, std::size_t) { report.call(callback); });
}

unsigned long ImCallbackRegistry::Snapshot(const unsigned long* ids, std::size_t id_count,
                                           std::vector<unsigned long>* targets,
                                           std::vector<ZarnImAppCallback*>* callbacks) {
  ZarnLock lock(mutex_);
  if (ids == nullptr) {
    targets->clear();
    for (const Registration& registration : registrations_) {
      if (targets->empty() || targets->back() != registration.id) {
        targets->push_back(registration.id);
      }
    }
  } else if (ids != targets->data()) {
    targets->assign(ids, ids + id_count);
  }
  callbacks->clear();
  for (unsigned long id : *targets) {
    const Registration* found = Find(id);
    callbacks->push_back(found != nullptr ? found->callback : nullptr);
  }
  return changes_.load();
}

void ImCallbackRegistry::EndCall(Reporter& self, RunningReports& running) {
  self.calling = 0;
  if (running.waiting > 0) {
    ZarnLock lock(running.mutex);
    running.ended.notify_all();
  }
}

void ImCallbackRegistry::ReportToIds(ZarnWorkGate& gate, const unsigned long* ids,
                                     std::size_t id_count, const char* name, std::size_t count,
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
  unsigned long seen = 0;
  try {
    seen = Snapshot(ids, id_count, &targets, &callbacks);
  } catch (const std::bad_alloc&) {
    Walk(gate, self, *running, ids, id_count, name, 0, count, report);
    return;
  }
  unsigned long listed = seen;
  for (std::size_t index = 0; index < count; ++index) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      // A callback may stop or destroy the object: then nothing after it runs, and the registry
      // is not touched again.
      if (!gate.IsOpen()) return;
      // A report to every callback goes to those registered when it starts.
      if (k == 0 && ids == nullptr && changes_ != listed) {
        try {
          seen = listed = Snapshot(nullptr, 0, &targets, &callbacks);
        } catch (const std::bad_alloc&) {
          Walk(gate, self, *running, nullptr, 0, name, index, count, report);
          return;
        }
        if (targets.empty()) break;
      }
      // Published before the callback is looked up again: a removal then either finds this
      // call and waits for it, or its change sends this reporter to look the callback up.
      self.calling = targets[k];
      // Looks the same ids up again: `callbacks` keeps its room, nothing is allocated.
      if (changes_ != seen) seen = Snapshot(targets.data(), targets.size(), &targets, &callbacks);
      if (callbacks[k] != nullptr) {
        zarn_call_out(name, [&] { report(callbacks[k], index); });
      }
      EndCall(self, *running);
    }
  }
}

void ImCallbackRegistry::Walk(ZarnWorkGate& gate, Reporter& self, RunningReports& running,
                              const unsigned long* ids, std::size_t id_count, const char* name,
                              std::size_t from, std::size_t count, const SeriesReport& report) {
  for (std::size_t index = from; index < count; ++index) {
    // Ids are never 0: the first registered id is the first above it.
    unsigned long last = 0;
    std::size_t next = 0;
    for (;;) {
      if (!gate.IsOpen()) return;
      ZarnImAppCallback* callback = nullptr;
      {
        ZarnLock lock(mutex_);
        const Registration* found = nullptr;
        if (ids == nullptr) {
          const auto above =
              std::upper_bound(registrations_.begin(), registrations_.end(), last,
                               [](unsigned long key, const Registration& registration) {
                                 return key < registration.id;
                               });
          if (above == registrations_.end()) break;
          found = &*above;
        } else {
          while (found == nullptr && next < id_count) found = Find(ids[next++]);
          if (found == nullptr) break;
        }
        last = found->id;
        // A removal takes `mutex_` before it looks for reporters: one that comes after this
        // finds the call and waits for it.
        self.calling = last;
        callback = found->callback;
      }
      zarn_call_out(name, [&] { report(callback, index); });
      EndCall(self, running);
    }
  }
}
