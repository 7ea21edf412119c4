#include "qorv/looper.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <new>
#include <set>
#include <vector>

#include "made_once.h"
#include "qorv/looper_clock.h"
#include "vexo/logger.h"

namespace qorv {
namespace {

// Every live looper, so that advancing the test clock can wake them all. Heap objects that are
// never destroyed: loopers keep running while the process exits.
std::mutex& registry_mutex() {
  return *made_once([] { return new std::mutex; });
}
std::set<looper*>& registry() {
  return *made_once([] { return new std::set<looper*>; });
}

// Runs in the loop's catch handlers, where anything thrown would end the process: a line that
// cannot be made (no memory, or an appender that throws) is dropped.
void log_escaped_exception(const char* what) noexcept {
  try {
    if (vexo::Logger* logger = vexo::Logger::instance(vexo::kLogError)) {
      vexo::Sentry sentry;
      logger->prepare(vexo::kLogError, "vexo", "run", __FILE__, __LINE__, sentry);
      (*logger)("looper item threw: %_", what);
      logger->commit();
    }
  } catch (...) {
  }
}

std::atomic<bool> g_owner_removal_waits{true};

}  // namespace

void set_owner_removal_waits(bool waits) { g_owner_removal_waits.store(waits); }

void wake_all_loopers() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  for (looper* l : registry()) l->wake();
}

looper::looper() {
  // Listed once its thread runs: a thread that cannot start throws out of here, and the clock
  // must not wake a looper that was never made.
  thread_ = std::thread([this] { run(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    thread_id_ = thread_.get_id();
  }
  try {
    std::lock_guard<std::mutex> lock(registry_mutex());
    registry().insert(this);
  } catch (...) {
    // Out of memory for the listing: the thread that runs on this object ends before the
    // object is given up, and the caller hears of the failure.
    quit();
    throw;
  }
}

looper::~looper() {
  quit();
  std::lock_guard<std::mutex> lock(registry_mutex());
  registry().erase(this);
}

bool looper::is_loop_thread() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::this_thread::get_id() == thread_id_;
}

void looper::wake() {
  std::unique_lock<std::mutex> lock(mutex_);
  const bool sleeping = loop_waiting_;
  lock.unlock();
  if (sleeping) cond_.notify_one();
}

// The loop is woken after the lock is released, so that it does not wake only to block on the
// mutex, and only when it sleeps: while it runs, it finds the item on its next turn.
void looper::enqueue_and_wake(std::unique_lock<std::mutex>& lock, entry e) {
  queue_.push_back(std::move(e));
  const bool sleeping = loop_waiting_;
  lock.unlock();
  if (sleeping) cond_.notify_one();
}

void looper::wake_idle_waiters_locked() {
  if (idle_waiters_ > 0) idle_cond_.notify_all();
}

void looper::post(async_invokable* item) {
  std::unique_ptr<async_invokable> owned(item);
  std::unique_lock<std::mutex> lock(mutex_);
  if (quit_) return;  // `owned` destroys the item unrun once the lock is released
  enqueue_and_wake(lock, entry{std::move(owned), nullptr});
}

void looper::post_task(std::function<void()> task) {
  std::function<void()> dropped;
  std::unique_lock<std::mutex> lock(mutex_);
  if (quit_) {
    dropped = std::move(task);
    return;
  }
  enqueue_and_wake(lock, entry{nullptr, std::move(task)});
}

void looper::post_delayed(async_invokable* item, std::uint32_t delay_ms) {
  std::unique_ptr<async_invokable> owned(item);
  std::unique_lock<std::mutex> lock(mutex_);
  if (quit_) return;
  enqueue_delayed_locked(std::move(owned), delay_ms);
  const bool sleeping = loop_waiting_;
  lock.unlock();
  if (sleeping) cond_.notify_one();
}

void looper::enqueue_delayed_locked(std::unique_ptr<async_invokable> item, std::uint32_t delay_ms) {
  const std::uint64_t due = get_looper_clock()->now_ms() + delay_ms;
  delayed_.emplace(delayed_key(due, sequence_++), std::move(item));
}

// The slot in the queue is made before the item leaves the map: without memory for it, the item
// stays where it was, and the loop takes it from there.
bool looper::move_due_locked(std::uint64_t now) noexcept {
  while (!delayed_.empty() && delayed_.begin()->first.first <= now) {
    try {
      queue_.emplace_back();
    } catch (const std::bad_alloc&) {
      return false;
    }
    queue_.back().item = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
  }
  return true;
}

namespace {

// Moves `item` into `taken`; without memory for that it is destroyed here, under the caller's
// lock: a removal that failed would leave work queued for an owner that is going.
template <typename Item>
void take_or_destroy(std::vector<std::unique_ptr<async_invokable>>& taken, Item& item) noexcept {
  try {
    taken.push_back(std::move(item));
  } catch (const std::bad_alloc&) {
    item.reset();
  }
}

}  // namespace

// One pass that keeps the rest in order: erasing each match from the middle of the deque would
// move its tail every time, so that a large backlog held the lock, and every post and the loop
// with it, for a time growing with the square of its length. Only the items' pointers are taken,
// which keeps the pass short: tasks are never picked.
template <typename Match>
std::vector<std::unique_ptr<async_invokable>> looper::take_queued_locked(Match match) {
  std::vector<std::unique_ptr<async_invokable>> taken;
  auto kept = queue_.begin();
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->item && match(*it->item)) {
      take_or_destroy(taken, it->item);
    } else {
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
  }
  queue_.erase(kept, queue_.end());
  return taken;
}

template <typename Match>
std::vector<std::unique_ptr<async_invokable>> looper::take_delayed_locked(Match match) {
  std::vector<std::unique_ptr<async_invokable>> taken;
  for (auto it = delayed_.begin(); it != delayed_.end();) {
    if (match(*it->second)) {
      take_or_destroy(taken, it->second);
      it = delayed_.erase(it);
    } else {
      ++it;
    }
  }
  return taken;
}

namespace {

// Picks the items whose bound call equals `fn`.
auto bound_to(const function_base& fn) {
  return [&fn](const async_invokable& item) {
    const function_base* f = item.func();
    return f != nullptr && *f == fn;
  };
}

}  // namespace

// What is taken out is destroyed after the lock is released: an item's destructor may post to this
// looper or remove from it.
void looper::remove_posts(const function_base& fn) {
  std::vector<std::unique_ptr<async_invokable>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  removed = take_queued_locked(bound_to(fn));
}

void looper::remove_delayed(const function_base& fn) {
  std::vector<std::unique_ptr<async_invokable>> removed;
  std::lock_guard<std::mutex> lock(mutex_);
  removed = take_delayed_locked(bound_to(fn));
}

void looper::remove_owner_tasks(const void* owner) {
  const auto owned = [owner](const async_invokable& item) { return item.owner == owner; };
  std::vector<std::unique_ptr<async_invokable>> removed;
  std::vector<std::unique_ptr<async_invokable>> removed_delayed;
  std::unique_lock<std::mutex> lock(mutex_);
  removed = take_queued_locked(owned);
  removed_delayed = take_delayed_locked(owned);
  if (std::this_thread::get_id() != thread_id_ && g_owner_removal_waits.load()) {
    ++idle_waiters_;
    idle_cond_.wait(lock, [&] { return !(running_ && running_owner_ == owner); });
    --idle_waiters_;
  }
  lock.unlock();
}

void looper::quit() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (quit_) {
    return;
  }
  quit_ = true;
  cond_.notify_all();
  wake_idle_waiters_locked();
  if (std::this_thread::get_id() == thread_id_) {
    // The loop ends after the running item and drops the rest itself.
    thread_.detach();
    return;
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

void looper::wait_idle() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++idle_waiters_;
  idle_cond_.wait(lock, [&] {
    if (quit_) return true;
    const bool due =
        !delayed_.empty() && delayed_.begin()->first.first <= get_looper_clock()->now_ms();
    return queue_.empty() && !running_ && !due;
  });
  --idle_waiters_;
}

void looper::run() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    // The clock is read only while delayed items wait: it is an atomic shared_ptr load and a
    // system call, which most turns of the loop do not need.
    std::shared_ptr<looper_clock> clock;
    std::uint64_t now = 0;
    bool due_left = false;
    if (!delayed_.empty()) {
      clock = get_looper_clock();
      now = clock->now_ms();
      due_left = !move_due_locked(now);
    }
    if (!queue_.empty() || due_left) {
      // A due item that found no room in the queue runs once the queue before it is done, in due
      // order still.
      entry e;
      if (!queue_.empty()) {
        e = std::move(queue_.front());
        queue_.pop_front();
      } else {
        e.item = std::move(delayed_.begin()->second);
        delayed_.erase(delayed_.begin());
      }
      running_ = true;
      running_owner_ = e.item ? e.item->owner : nullptr;
      lock.unlock();
      try {
        if (e.item) {
          e.item->invoke();
        } else {
          e.task();
        }
      } catch (const std::exception& ex) {
        log_escaped_exception(ex.what());
      } catch (...) {
        log_escaped_exception("unknown exception");
      }
      e = entry();
      lock.lock();
      running_ = false;
      running_owner_ = nullptr;
      wake_idle_waiters_locked();  // `remove_owner_tasks` waits for the item to finish
      continue;
    }
    wake_idle_waiters_locked();  // idle: wake `wait_idle`
    loop_waiting_ = true;
    if (delayed_.empty() || clock->is_manual()) {
      cond_.wait(lock);
    } else {
      const std::uint64_t due = delayed_.begin()->first.first;
      cond_.wait_for(lock, std::chrono::milliseconds(due - now));
    }
    loop_waiting_ = false;
  }
  // What is left goes without the lock (an item's destructor may post), taken out one at a
  // time: a queue moved out whole would need memory, which a stop may not have.
  while (!queue_.empty()) {
    entry e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    e = entry();
    lock.lock();
  }
  auto pending_delayed = std::move(delayed_);
  delayed_.clear();
  wake_idle_waiters_locked();
  lock.unlock();
}

}  // namespace qorv
