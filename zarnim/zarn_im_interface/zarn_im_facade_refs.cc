#include "zarnim/zarn_im_interface/zarn_im_facade_refs.h"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>

namespace {

struct FacadeCount {
  int facades = 0;
  // A full facade of the id was released while others were still alive.
  bool unregister = false;
};

struct FacadeCounts {
  std::mutex mutex;  // guards counts and closing
  std::map<std::string, FacadeCount> counts;
  // Ids whose core object is being destroyed; a new facade of such an id waits for the end.
  std::set<std::string> closing;
  std::condition_variable closed;
};

FacadeCounts& Counts() {
  static FacadeCounts counts;
  return counts;
}

}  // namespace

ImAppInterfaceImpl* ZarnImFacadeRefs::Acquire(const std::string& appid) {
  FacadeCounts& counts = Counts();
  std::unique_lock<std::mutex> lock(counts.mutex);
  counts.closed.wait(lock, [&] { return counts.closing.count(appid) == 0; });
  ++counts.counts[appid].facades;
  // Every registered object is the library's own.
  return static_cast<ImAppInterfaceImpl*>(GetImAppInterface(appid));
}

void ZarnImFacadeRefs::Release(const std::string& appid, bool full,
                               const std::function<void()>& forget) {
  FacadeCounts& counts = Counts();
  std::unique_lock<std::mutex> lock(counts.mutex);
  auto it = counts.counts.find(appid);
  if (it == counts.counts.end()) return;
  if (it->second.facades > 1 || !(it->second.unregister || full)) {
    // The object stays: the facade's callbacks go first, while its count still keeps the
    // object alive. Removing one waits for a report running to it, so the lock is not held.
    lock.unlock();
    forget();
    lock.lock();
    it = counts.counts.find(appid);
    FacadeCount& count = it->second;
    count.unregister = count.unregister || full;
    if (--count.facades > 0) return;
    if (!count.unregister) {
      counts.counts.erase(it);
      return;
    }
  }
  // The last facade of a full one: the object is destroyed, which stops it before it waits for
  // a running report, and forgets every callback. A facade of this id made meanwhile must not
  // get the object that is going, so it waits; the lock itself is not held while the object
  // stops, since a report may make or release a facade of another id.
  counts.counts.erase(appid);
  counts.closing.insert(appid);
  lock.unlock();
  DestroyImAppInterface(appid);
  lock.lock();
  counts.closing.erase(appid);
  counts.closed.notify_all();
}
