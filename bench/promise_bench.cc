// The cost of one promise chain link (make a promise on a looper, install a continuation,
// resolve, the continuation runs there) against its floor, a bare post of an equivalent task to
// the same looper; the two run in interleaved pairs and the program fails when the median ratio
// misses its target.

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/paired_ratio.h"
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
    qorv::promise head = qorv::make_promise(exec, [&end](qorv::deferred d) { end = d; });
    head.then([counter](int add) { counter->fetch_add(add, std::memory_order_relaxed); });
    end.resolve(1);
  });
}

}  // namespace

int main(int argc, char** argv) {
  zarn_bench::PairedRatio pairs(argc, argv, "promise chain link / bare post", 1.5, 200000);
  return pairs.Run({"promise chain link", PromiseChainLink, nullptr},
                   {"bare post", BarePost, nullptr},
                   "one post of a task holding a shared reference to the same looper");
}
