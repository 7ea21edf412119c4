#include "qorv/executor.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace qorv {
namespace {

// Executors and their loopers are never freed (callers forget them after `quit`, and late
// posts must still find them); the list keeps them reachable.
void keep(executor* e) {
  static auto* m = new std::mutex;
  static auto* all = new std::vector<executor*>;
  std::lock_guard<std::mutex> lock(*m);
  all->push_back(e);
}

std::atomic<executor*> g_default_override{nullptr};

}  // namespace

void executor::post(std::function<void()> task) { looper_->post_task(std::move(task)); }

executor* create_looper_thread() {
  auto* e = new executor(new looper);
  keep(e);
  return e;
}

executor* get_default_executor() {
  if (executor* e = g_default_override.load(std::memory_order_acquire)) return e;
  static executor* builtin = create_looper_thread();
  return builtin;
}

void set_default_executor(executor* e) { g_default_override.store(e, std::memory_order_release); }

}  // namespace qorv
