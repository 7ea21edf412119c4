#ifndef QORV_LOOPER_H_
#define QORV_LOOPER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qorv/async_invokable.h"
#include "qorv/function_base.h"

namespace qorv {

class looper_clock;

// Test support, never called by the system: whether `looper::remove_owner_tasks` waits for a
// running item of the owner (the default). The closed library promises only that pending items
// are dropped; tests of stopping run without the wait as well.
void set_owner_removal_waits(bool waits);

// The run loop of one looper thread. One FIFO queue holds executor tasks and work items
// alike; delayed items wait in due order on the looper clock and join the queue's tail when
// due (equal due times in posting order). Nothing posted ever runs inside the posting call.
// Every operation may be called from any thread; `mutex_` guards the queues, and no item runs
// or is destroyed while it is held. Only the loop thread waits on `cond_`; callers that wait for
// the loop (`wait_idle`, `remove_owner_tasks`) wait on `idle_cond_`, so that a post wakes no one
// but the loop and a finished item wakes no one while nobody waits.
class looper {
 public:
  looper();
  ~looper();
  looper(const looper&) = delete;
  looper& operator=(const looper&) = delete;

  // Ownership of the item passes to the looper; after `quit` the item is destroyed unrun.
  void post(async_invokable* item);
  void post_delayed(async_invokable* item, std::uint32_t delay_ms);
  void post_task(std::function<void()> task);

  // Queued (respectively delayed) items whose bound call equals `fn` are destroyed unrun.
  void remove_posts(const function_base& fn);
  void remove_delayed(const function_base& fn);

  // Queued and delayed items of `owner` are destroyed unrun. Called from another thread, it
  // also waits until a running item of that owner has finished, unless a test switched that
  // off (`set_owner_removal_waits`).
  void remove_owner_tasks(const void* owner);

  // Ends the loop. From another thread it joins the thread and destroys what is pending; from
  // the looper's own thread the loop ends after the running item.
  void quit();

  // Blocks until no item is due or running (test support; never call it on the loop thread).
  void wait_idle();

  bool is_loop_thread() const;

  // Wakes the loop so that it reads the clock again (the test clock calls it).
  void wake();

 private:
  struct entry {
    std::unique_ptr<async_invokable> item;
    std::function<void()> task;
  };
  using delayed_key = std::pair<std::uint64_t, std::uint64_t>;  // due time, posting sequence

  void run();
  // Moves the due delayed items to the queue's tail; false when memory ran out before all were.
  bool move_due_locked(std::uint64_t now) noexcept;
  void enqueue_delayed_locked(std::unique_ptr<async_invokable> item, std::uint32_t delay_ms);
  // Queues `e` under the held `lock`, releases it and then wakes the loop when it sleeps.
  void enqueue_and_wake(std::unique_lock<std::mutex>& lock, entry e);
  void wake_idle_waiters_locked();
  // Take the queued (respectively delayed) items that `match` picks, in one pass under the held
  // lock; the others keep their order. The caller destroys them once the lock is released.
  template <typename Match>
  std::vector<std::unique_ptr<async_invokable>> take_queued_locked(Match match);
  template <typename Match>
  std::vector<std::unique_ptr<async_invokable>> take_delayed_locked(Match match);

  mutable std::mutex mutex_;
  std::condition_variable cond_;
  std::condition_variable idle_cond_;
  int idle_waiters_ = 0;
  bool loop_waiting_ = false;
  std::deque<entry> queue_;
  std::map<delayed_key, std::unique_ptr<async_invokable>> delayed_;
  std::uint64_t sequence_ = 0;
  bool running_ = false;
  const void* running_owner_ = nullptr;
  bool quit_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace qorv

#endif  // QORV_LOOPER_H_
