// The cost of one promise chain link (make a promise on a looper, install a continuation,
// resolve, the continuation runs there) against its floor, a bare post of an equivalent task to
// the same looper; the two run in interleaved pairs and the program fails when the median ratio
// misses its target. A third path, the work that the promise design fixes for such a link
// written out bare, runs in the same turns: it tells how much of the gap to the floor any
// implementation of that design pays.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/paired_ratio.h"
#include "common/zarn_log.h"
#include "qorv/executor.h"
#include "qorv/promise"

namespace {

// Work is queued in batches of this many items behind a closed gate, then run by the looper in
// one go: the measurement counts what posting and running cost, not the wake-up of the looper
// per item, which varies with the scheduler far more than either.
constexpr int kBatch = 256;

qorv::executor* Loop() {
  static qorv::executor* exec = qorv::create_looper_thread();
  return exec;
}

// Holds the looper until opened, and tells when the looper has reached the end of what was
// queued behind it.
class Batch {
 public:
  explicit Batch(qorv::executor* exec) : exec_(exec) {
    exec_->post([this] { wait_for(&open_); });
  }
  // Opens the gate and waits until the looper has run everything queued so far.
  void run() {
    exec_->post([this] { set(&done_); });
    set(&open_);
    wait_for(&done_);
  }

 private:
  void set(bool* flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    *flag = true;
    cond_.notify_all();
  }
  void wait_for(bool* flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [flag] { return *flag; });
  }

  qorv::executor* exec_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  bool done_ = false;
};

// Both paths share the shape: post work from this thread behind a gate, then let the looper
// run it; the looper's time is inside the timed region.
template <typename Post>
void RunOnLooper(long ops, Post post) {
  qorv::executor* exec = Loop();
  auto counter = std::make_shared<std::atomic<long>>(0);
  for (long done = 0; done < ops;) {
    Batch batch(exec);
    for (int i = 0; i < kBatch && done < ops; ++i, ++done) post(exec, counter);
    batch.run();
  }
  if (counter->load() != ops) {
    std::fprintf(stderr, "a posted task did not run\n");
    std::exit(2);
  }
}

void BarePost(long ops) {
  // Like a promise step, the task holds a shared reference, so std::function allocates it.
  RunOnLooper(ops, [](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
    exec->post([counter, add = 1L] { counter->fetch_add(add, std::memory_order_relaxed); });
  });
}

void PromiseChainLink(long ops) {
  RunOnLooper(ops, [](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
    qorv::deferred end(nullptr);
    qorv::promise head = qorv::make_promise(exec, [&end](qorv::deferred d) { end = std::move(d); });
    head.then([counter](int add) { counter->fetch_add(add, std::memory_order_relaxed); });
    end.resolve(1);
  });
}

// A state of the promise state's size with what the design fixes for it: made by make_shared,
// a recursive mutex, an owned next state, the level-0 log checks of its making and destruction.
struct FixedState {
  FixedState() { VEXO_LOG(0, "promise_base() %_", 0); }
  ~FixedState() { VEXO_LOG(0, "~promise_base() %_", 0); }

  std::recursive_mutex mutex;
  std::shared_ptr<FixedState> next;
  std::shared_ptr<std::atomic<long>> continuation;
  unsigned char rest[sizeof(qorv::promise_base) - sizeof(std::recursive_mutex) -
                     2 * sizeof(std::shared_ptr<int>)];
};

// The link's fixed work, nothing else: the resolving end's reference to the head; `then` under
// the head's mutex makes the next state and hands out its handle; the settlement posts, under
// the head's mutex, a task holding a strong reference; the step locks the head, calls the
// continuation and settles the next state under its own mutex.
void FixedWork(long ops) {
  RunOnLooper(ops, [](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
    auto head = std::make_shared<FixedState>();
    std::shared_ptr<FixedState> end = head;
    std::shared_ptr<FixedState> tail;
    {
      std::lock_guard<std::recursive_mutex> lock(head->mutex);
      head->continuation = counter;
      head->next = std::make_shared<FixedState>();
      tail = head->next;
      VEXO_LOG(0, "promise pending");
    }
    tail.reset();
    std::lock_guard<std::recursive_mutex> lock(end->mutex);
    exec->post([self = end] {
      std::lock_guard<std::recursive_mutex> step_lock(self->mutex);
      self->continuation->fetch_add(1, std::memory_order_relaxed);
      std::lock_guard<std::recursive_mutex> next_lock(self->next->mutex);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, "promise chain link / bare post", 1.5, 200000);
  const zarn_bench::Path fixed{"fixed work", FixedWork, nullptr};
  return pairs.Run({"promise chain link", PromiseChainLink, nullptr},
                   {"bare post", BarePost, nullptr},
                   "one post of a task holding a shared reference to the same looper", &fixed);
}
