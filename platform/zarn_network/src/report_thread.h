#ifndef ZARN_NETWORK_SRC_REPORT_THREAD_H_
#define ZARN_NETWORK_SRC_REPORT_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace zarn_network {

// The fake service's switch: whether changing the callback, disabling and destroying wait for a
// report that is running.
bool TeardownWaitsForReports();

// Delivers the reports of one library object to its callback on a thread of its own, one at a
// time and in posting order, while it is enabled. Every operation may be called from any thread;
// `State::mutex` guards the queue and the callback, and no report runs while it is held. The thread
// keeps the state alive, so the owner may be destroyed from inside a report.
template <typename Callback>
class ReportThread {
 public:
  using Report = std::function<void(Callback*)>;
  // Checked under the lock right before delivery; false drops the report.
  using Admit = std::function<bool()>;

  explicit ReportThread(bool enabled = true) : state_(std::make_shared<State>()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->enabled = enabled;
    thread_ = std::thread(&ReportThread::Run, state_);
    state_->thread_id = thread_.get_id();
  }

  // Pending reports are dropped; a running one is waited for unless this is its thread or the
  // service's switch says not to wait (the thread keeps the state alive until it ends).
  ~ReportThread() {
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->stop = true;
      state_->cond.notify_all();
    }
    // One at a time outside the lock, as a fresh queue to swap them into would need memory, which
    // a deletion must not.
    while (true) {
      Entry dropped;
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (state_->queue.empty()) break;
      dropped = std::move(state_->queue.front());
      state_->queue.pop_front();
    }
    if (std::this_thread::get_id() == thread_.get_id() || !TeardownWaitsForReports()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  ReportThread(const ReportThread&) = delete;
  ReportThread& operator=(const ReportThread&) = delete;

  // Both return once no report to the previous callback is running (at once on the report
  // thread, where the running report is the caller itself, and when the service's switch says
  // not to wait). While disabled, posts are dropped.
  void SetCallback(Callback* callback) {
    Change([&] { state_->callback = callback; });
  }
  void SetEnabled(bool enabled) {
    Change([&] { state_->enabled = enabled; });
  }

  // False when the report was dropped at once (disabled or stopping).
  bool Post(Report report, Admit admit = nullptr) {
    return Enqueue(std::move(report), std::move(admit)) != 0;
  }

  // Posts and, when the report is next in line (nothing queued or running), returns only once
  // it has begun, so that it runs while the caller has not yet returned to its own caller.
  // Behind other reports (also on the report thread itself) it only posts: waiting there could
  // deadlock a caller that holds a lock which an earlier report needs.
  void PostAndAwaitStart(Report report, Admit admit = nullptr) {
    bool next = false;
    const std::uint64_t seq = Enqueue(std::move(report), std::move(admit), &next);
    if (seq == 0 || !next) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait(lock, [&] { return state_->settled >= seq; });
  }

  // Waits until nothing is queued or running; false on time-out. The waiter stays usable after
  // the object is gone (it then reports idle at once).
  using IdleWaiter = std::function<bool(std::chrono::milliseconds)>;
  IdleWaiter MakeIdleWaiter() const {
    std::shared_ptr<State> state = state_;
    return [state](std::chrono::milliseconds timeout) {
      std::unique_lock<std::mutex> lock(state->mutex);
      return state->cond.wait_for(
          lock, timeout, [&] { return state->stop || (state->queue.empty() && !state->running); });
    };
  }

 private:
  struct Entry {
    std::uint64_t seq = 0;
    Report report;
    Admit admit;
  };
  struct State {
    std::mutex mutex;
    std::condition_variable cond;
    std::deque<Entry> queue;
    Callback* callback = nullptr;
    bool enabled = true;
    bool running = false;
    bool stop = false;
    std::uint64_t posted = 0;   // sequence number of the last posted report
    std::uint64_t settled = 0;  // sequence number of the last report begun or dropped
    std::thread::id thread_id;
  };

  template <typename Fn>
  void Change(Fn fn) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    fn();
    if (std::this_thread::get_id() == state_->thread_id || !TeardownWaitsForReports()) return;
    state_->cond.wait(lock, [this] { return !state_->running; });
  }

  // The sequence number of the queued report, or 0 when it was dropped. `next` tells whether
  // nothing was queued or running before it.
  std::uint64_t Enqueue(Report report, Admit admit, bool* next = nullptr) {
    Entry entry{0, std::move(report), std::move(admit)};
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop || !state_->enabled) {
      return 0;  // the entry dies after the lock is released (declared first)
    }
    if (next != nullptr) *next = state_->queue.empty() && !state_->running;
    entry.seq = ++state_->posted;
    const std::uint64_t seq = entry.seq;
    state_->queue.push_back(std::move(entry));
    state_->cond.notify_all();
    return seq;
  }

  static void Run(std::shared_ptr<State> state) {
    std::unique_lock<std::mutex> lock(state->mutex);
    while (true) {
      state->cond.wait(lock, [&] { return state->stop || !state->queue.empty(); });
      if (state->stop) break;
      Entry entry = std::move(state->queue.front());
      state->queue.pop_front();
      Callback* callback = state->callback;
      const bool deliver = state->enabled && callback != nullptr && (!entry.admit || entry.admit());
      state->settled = entry.seq;
      state->running = deliver;
      state->cond.notify_all();
      lock.unlock();
      if (deliver) entry.report(callback);
      entry = Entry();
      lock.lock();
      state->running = false;
      state->cond.notify_all();
    }
    state->settled = state->posted;
    state->cond.notify_all();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace zarn_network

#endif  // ZARN_NETWORK_SRC_REPORT_THREAD_H_
