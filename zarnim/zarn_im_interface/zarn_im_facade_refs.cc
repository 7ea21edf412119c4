#include "zarnim/zarn_im_interface/zarn_im_facade_refs.h"

#include <map>
#include <mutex>

namespace {

struct FacadeCount {
  int facades = 0;
  // A full facade of the id was released while others were still alive.
  bool unregister = false;
};

struct FacadeCounts {
  std::mutex mutex;
  std::map<std::string, FacadeCount> counts;
};

FacadeCounts& Counts() {
  static FacadeCounts counts;
  return counts;
}

}  // namespace

ZarnImAppInterface* ZarnImFacadeRefs::Acquire(const std::string& appid) {
  FacadeCounts& counts = Counts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  ++counts.counts[appid].facades;
  return GetImAppInterface(appid);
}

void ZarnImFacadeRefs::Release(const std::string& appid, bool full) {
  FacadeCounts& counts = Counts();
  std::lock_guard<std::mutex> lock(counts.mutex);
  auto it = counts.counts.find(appid);
  if (it == counts.counts.end()) return;
  FacadeCount& count = it->second;
  count.unregister = count.unregister || full;
  if (--count.facades > 0) return;
  const bool unregister = count.unregister;
  counts.counts.erase(it);
  // Under the lock: a facade made meanwhile must not get the object that is going.
  if (unregister) DestroyImAppInterface(appid);
}
