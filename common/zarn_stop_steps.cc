#include "common/zarn_stop_steps.h"

#include <atomic>

namespace {

// Filled once per slot and never emptied: what a stop keeps lives as long as the process. Static
// storage, so that a leak checker sees every entry as a root.
std::atomic<const void*> g_kept[ZarnStopSteps::kKeptMax];
std::atomic<int> g_kept_count{0};

}  // namespace

bool ZarnStopSteps::Keep(const void* kept) noexcept {
  const int slot = g_kept_count.fetch_add(1, std::memory_order_relaxed);
  if (slot >= kKeptMax) {
    g_kept_count.store(kKeptMax, std::memory_order_relaxed);
    return false;
  }
  g_kept[slot].store(kept, std::memory_order_release);
  return true;
}
