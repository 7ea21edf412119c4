#ifndef ZARN_NETWORK_SRC_REPORT_THREAD_H_
#define ZARN_NETWORK_SRC_REPORT_THREAD_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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
  struct Entry;

 public:
  using Report = std::function<void(Callback*)>;
  // Checked under the lock right before delivery; false drops the report.
  using Admit = std::function<bool()>;

  // A report made in advance (`Reserve`), so that posting it later (`PostReserved`) needs no
  // memory: how a report that must not be lost to a shortage is kept. Empty once posted.
  class Reserved {
   public:
    Reserved() = default;

   private:
    friend class ReportThread;
    std::list<Entry> node_;
  };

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
    // Outside the lock: a report's captures may take locks of their own when freed.
    std::list<Entry> dropped;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      dropped.splice(dropped.end(), state_->queue);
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

  // False when the report was dropped at once (disabled or stopping). Without memory it throws
  // std::bad_alloc and posts nothing.
  bool Post(Report report, Admit admit = nullptr) {
    std::list<Entry> node = Make(std::move(report), std::move(admit));
    return Enqueue(node, nullptr) != 0;
  }

  // Posts and, when the report is next in line (nothing queued or running), returns only once
  // it has begun, so that it runs while the caller has not yet returned to its own caller.
  // Behind other reports (also on the report thread itself) it only posts: waiting there could
  // deadlock a caller that holds a lock which an earlier report needs.
  void PostAndAwaitStart(Report report, Admit admit = nullptr) {
    std::list<Entry> node = Make(std::move(report), std::move(admit));
    Deliver(node, /*await_start=*/true);
  }

  // Makes a report for `PostReserved`; throws std::bad_alloc without memory.
  Reserved Reserve(Report report, Admit admit = nullptr) {
    Reserved reserved;
    reserved.node_ = Make(std::move(report), std::move(admit));
    return reserved;
  }

  // Posts a reserved report (nothing when it is empty), as `Post` or, with `await_start`, as
  // `PostAndAwaitStart` does; allocates nothing.
  void PostReserved(Reserved& reserved, bool await_start) noexcept {
    Deliver(reserved.node_, await_start);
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
    std::list<Entry> queue;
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

  // A report in a list node of its own, which moves into the queue without allocating.
  static std::list<Entry> Make(Report report, Admit admit) {
    std::list<Entry> node;
    node.push_back(Entry{0, std::move(report), std::move(admit)});
    return node;
  }

  void Deliver(std::list<Entry>& node, bool await_start) noexcept {
    if (node.empty()) return;
    bool next = false;
    const std::uint64_t seq = Enqueue(node, &next);
    if (seq == 0 || !await_start || !next) return;
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->cond.wait(lock, [&] { return state_->settled >= seq; });
  }

  // Moves the report of `node` to the queue and returns its sequence number, or 0 when it was
  // dropped (it stays in `node`, which the caller frees outside the lock). `next` tells whether
  // nothing was queued or running before it.
  std::uint64_t Enqueue(std::list<Entry>& node, bool* next) noexcept {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stop || !state_->enabled) return 0;
    if (next != nullptr) *next = state_->queue.empty() && !state_->running;
    const std::uint64_t seq = ++state_->posted;
    node.front().seq = seq;
    state_->queue.splice(state_->queue.end(), node);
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
