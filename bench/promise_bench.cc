// The cost of a promise chain link (make a promise on a looper, install a continuation, resolve,
// the continuation runs there) and of a link in a chain of four, against their floor, a bare
// post of an equivalent task to the same looper; the paths run in interleaved pairs and the
// program fails when a median ratio misses its target. A further path, the work that the promise
// design fixes for such a link written out bare, runs in the same turns: it tells how much of the
// gap to the floor any implementation of that design pays.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "bench/paired_ratio.h"
#include "qorv/executor.h"
#include "zarndev/qorv/pool_allocator.h"
#include "zarndev/qorv/pooled.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_log.h"

namespace {

using zarn_bench::Now;
using zarn_bench::Timing;

// Work is queued in batches of this many links behind a closed gate, then run by the looper in
// one go. What is timed is this thread's posting and the looper's running of the batch, each on
// its own thread's clocks; the two hand-offs between the threads per batch (the looper's wake-up
// at the gate, this thread's at the end) are timed apart, since they vary with the scheduler far
// more than the work and would otherwise add the same sum to every path.
constexpr int kBatch = 256;

qorv::executor* Loop() {
  static qorv::executor* exec = qorv::create_looper_thread();
  return exec;
}

// A moment on the wall clock and on the calling thread's CPU clock. Reading the CPU clock takes
// a system call of some 500 ns, so a window opens with it and closes with it: only the wall
// clock's quick read falls inside the window's wall time, while its CPU time holds about one
// such call (some 4 ns a link at the batch size).
struct Mark {
  static Mark Begin() {
    const double cpu = Now(CLOCK_THREAD_CPUTIME_ID);
    return Mark{Now(CLOCK_MONOTONIC), cpu};
  }
  static Mark End() {
    const double wall = Now(CLOCK_MONOTONIC);
    return Mark{wall, Now(CLOCK_THREAD_CPUTIME_ID)};
  }
  double wall;
  double cpu;
};

// Holds the looper at a gate until `Run`, and marks on the looper when it starts running what
// was queued behind the gate and when every link of the batch has run.
class Batch {
 public:
  explicit Batch(qorv::executor* exec) : exec_(exec) {
    exec_->post([this] {
      WaitFor(&open_);
      start_ = Mark::Begin();
    });
  }
  // Opens the gate and waits until the looper has run the batch, that is until `counter` has
  // reached `expected`. Returns the looper's running time.
  Timing Run(const std::atomic<long>* counter, long expected) {
    counter_ = counter;
    expected_ = expected;
    exec_->post([this] { Finish(); });
    Set(&open_);
    WaitFor(&done_);
    return Timing{end_.wall - start_.wall, end_.cpu - start_.cpu, 0};
  }

 private:
  // The steps that the batch's links post while it runs queue behind this task, which therefore
  // queues itself again behind them until the last has run.
  void Finish() {
    if (counter_->load(std::memory_order_relaxed) < expected_) {
      exec_->post([this] { Finish(); });
      return;
    }
    end_ = Mark::End();
    Set(&done_);
  }
  void Set(bool* flag) {
    std::lock_guard<std::mutex> lock(mutex_);
    *flag = true;
    cond_.notify_all();
  }
  void WaitFor(bool* flag) {
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [flag] { return *flag; });
  }

  qorv::executor* exec_;
  const std::atomic<long>* counter_ = nullptr;
  long expected_ = 0;
  // Written on the looper before `done_` is set, read here after: the mutex orders them.
  Mark start_{};
  Mark end_{};
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
  bool done_ = false;
};

// Every path has this shape: post items of `links` links each from this thread behind a gate,
// then let the looper run them; each link counts one in `counter` when it runs. The posting and
// the running are timed, the hand-offs set aside.
template <typename Post>
Timing RunOnLooper(long ops, int links, Post post) {
  qorv::executor* exec = Loop();
  auto counter = std::make_shared<std::atomic<long>>(0);
  Timing timing;
  long done = 0;
  while (done < ops) {
    const double begin = Now(CLOCK_MONOTONIC);
    Batch batch(exec);
    const Mark posting = Mark::Begin();
    for (int i = 0; i < kBatch && done < ops; i += links, done += links) post(exec, counter);
    const Mark posted = Mark::End();
    const Timing running = batch.Run(counter.get(), done);
    const double end = Now(CLOCK_MONOTONIC);
    const double work = posted.wall - posting.wall + running.wall;
    timing.wall += work;
    timing.cpu += posted.cpu - posting.cpu + running.cpu;
    timing.set_aside += end - begin - work;
  }
  if (counter->load() != done) {
    std::fprintf(stderr, "a link did not run\n");
    std::exit(2);
  }
  return timing;
}

Timing BarePost(long ops) {
  // Like a promise step, the task holds a shared reference, so std::function allocates it.
  return RunOnLooper(
      ops, 1, [](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
        exec->post([counter, add = 1L] { counter->fetch_add(add, std::memory_order_relaxed); });
      });
}

// A head made on the looper with `links` continuations chained behind it, then resolved; each
// continuation after the first takes the nothing that the one before returned.
Timing PromiseChain(long ops, int links) {
  return RunOnLooper(
      ops, links, [links](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
        qorv::deferred end(nullptr);
        qorv::promise link =
            qorv::make_promise(exec, [&end](qorv::deferred d) { end = std::move(d); });
        // Init-captures: a plain capture of the constant reference would be a constant member,
        // which the continuation's move into its promise copies, one reference pair more.
        link = link.then(
            [counter = counter](int add) { counter->fetch_add(add, std::memory_order_relaxed); });
        for (int i = 1; i < links; ++i) {
          link =
              link.then([counter = counter] { counter->fetch_add(1, std::memory_order_relaxed); });
        }
        end.resolve(1);
      });
}

// A state of the promise state's size with what the design fixes for it: one block with its
// counts, from the pool of the promise states, a recursive mutex, an owned next state, the
// level-0 log checks of its making and destruction.
struct FixedState {
  FixedState() { VEXO_LOG(0, "promise_base() %_", 0); }
  ~FixedState() { VEXO_LOG(0, "~promise_base() %_", 0); }

  std::recursive_mutex mutex;
  std::shared_ptr<FixedState> next;
  std::shared_ptr<std::atomic<long>> continuation;
  unsigned char rest[sizeof(qorv::promise_base) - sizeof(std::recursive_mutex) -
                     2 * sizeof(std::shared_ptr<int>)];
};

std::shared_ptr<FixedState> MakeFixedState() {
  return std::allocate_shared<FixedState>(
      qorv::pool_allocator<FixedState, qorv::promise_block_size>());
}

// The step of a fixed-work link: locks its state, calls the continuation and settles the next
// state under that state's own mutex, posting the next link's step when it carries one.
void FixedStep(qorv::executor* exec, const std::shared_ptr<FixedState>& self);

// The task of a fixed-work step, holding a strong reference to its state, made and posted as a
// promise's step task is: a std::function's target in a block of the promise pool.
class FixedTask final : public qorv::pooled<FixedTask, qorv::promise_block_size> {
 public:
  FixedTask(qorv::executor* exec, std::shared_ptr<FixedState> state)
      : exec_(exec), state_(std::move(state)) {}

  static void Post(qorv::executor* exec, std::shared_ptr<FixedState> state) {
    exec->post(FixedTask(exec, std::move(state)));
  }

  void operator()() const { FixedStep(exec_, state_); }

 private:
  qorv::executor* exec_;
  std::shared_ptr<FixedState> state_;
};

void FixedStep(qorv::executor* exec, const std::shared_ptr<FixedState>& self) {
  std::lock_guard<std::recursive_mutex> step_lock(self->mutex);
  self->continuation->fetch_add(1, std::memory_order_relaxed);
  std::lock_guard<std::recursive_mutex> next_lock(self->next->mutex);
  if (self->next->continuation != nullptr) FixedTask::Post(exec, self->next);
}

// The fixed work of a chain of `links` links, nothing else: the resolving end's reference to the
// head; each `then`, under its state's mutex, makes the next state and hands out its handle; the
// settlement posts, under the head's mutex, a task holding a strong reference; each step runs as
// `FixedStep` says.
Timing FixedWork(long ops, int links) {
  return RunOnLooper(
      ops, links, [links](qorv::executor* exec, const std::shared_ptr<std::atomic<long>>& counter) {
        auto head = MakeFixedState();
        std::shared_ptr<FixedState> end = head;
        std::shared_ptr<FixedState> link = std::move(head);
        for (int i = 0; i < links; ++i) {
          std::shared_ptr<FixedState> next;
          {
            std::lock_guard<std::recursive_mutex> lock(link->mutex);
            link->continuation = counter;
            link->next = MakeFixedState();
            next = link->next;
            VEXO_LOG(0, "promise pending");
          }
          link = std::move(next);
        }
        link.reset();
        std::lock_guard<std::recursive_mutex> lock(end->mutex);
        FixedTask::Post(exec, end);
      });
}

}  // namespace

int main(int argc, char** argv) {
  // Many short runs, so that the runs of a pair meet the same load. The timed windows hold CPU
  // work only, so that wall time is the work's but for what other processes take from this CPU,
  // which the median passes over.
  zarn_bench::PairedRatio pairs(argc, argv, 101, zarn_bench::Gate::kWall, {"--ops="});
  const long ops = std::max(1L, std::atol(zarn_bench::Option(argc, argv, "--ops=", "20000")));
  return pairs.Run(
      {"bare post", BarePost, nullptr},
      {{{"fixed work", [](long ops) { return FixedWork(ops, 1); }, nullptr}, 0, {}},
       {{"promise chain link", [](long ops) { return PromiseChain(ops, 1); }, nullptr},
        2.0,
        {{"fixed work"}}},
       {{"fixed work of a chain of four", [](long ops) { return FixedWork(ops, 4); }, nullptr},
        0,
        {}},
       {{"link of a chain of four", [](long ops) { return PromiseChain(ops, 4); }, nullptr},
        1.6,
        {{"fixed work of a chain of four"}}}},
      "one post of a task holding a shared reference to the same looper; per link, the "
      "posting and the running of a batch of 256 links, without the two hand-offs between the "
      "threads per batch (set aside)",
      ops);
}
