#include "qorv/executor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "made_once.h"

namespace qorv {
namespace {

// Executors and their loopers are never freed (callers forget them after `quit`, and late
// posts must still find them); the list keeps them reachable.
std::mutex& kept_mutex() {
  return *made_once([] { return new std::mutex; });
}
std::vector<executor*>& kept() {
  return *made_once([] { return new std::vector<executor*>; });
}

std::atomic<executor*> g_default_override{nullptr};

}  // namespace

void executor::post(std::function<void()> task) { looper_->post_task(std::move(task)); }

executor* create_looper_thread() {
  std::mutex& mutex = kept_mutex();
  std::vector<executor*>& all = kept();
  std::lock_guard<std::mutex> lock(mutex);
  // Everything is made before the thread starts or undone after: a looper whose thread runs must
  // not be lost when there is no memory to list it.
  all.reserve(all.size() + 1);
  auto made = std::make_unique<looper>();
  auto* e = new executor(made.get());
  made.release();
  all.push_back(e);
  return e;
}

executor* get_default_executor() {
  if (executor* e = g_default_override.load(std::memory_order_acquire)) return e;
  // A start that cannot allocate or start its thread throws; the next call starts one again.
  return made_once([] { return create_looper_thread(); });
}

void set_default_executor(executor* e) { g_default_override.store(e, std::memory_order_release); }

}  // namespace qorv
