#ifndef COMMON_ZARN_LOOPER_OWNER_H_
#define COMMON_ZARN_LOOPER_OWNER_H_

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "qorv/executor.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// The looper threads of one half, started on demand in index order into the executor slots its
// owner names (fields of the owner, which may read them at any time), and with them the support
// library's default executor, which runs the half's promises made without an executor. Only one set
// runs at a time: a start waits until a stop in progress has ended, and a looper that is being
// stopped hands out its own executor to the items still running on it rather than starting a new
// set behind the stop (their posts are then dropped). The executors belong to the support library:
// a stopped one is forgotten, never deleted. Every operation may be called from any thread;
// `mutex_` serialises starts and stops, and readers of a running executor take no lock.
class ZarnLooperOwner {
 public:
  using Slot = std::atomic<qorv::executor*>;

  // A looper's start is a line of the half's own manager: it is written as by `function` of
  // `file`, at `line`, where the manager's start operation is, whichever operation asked for it.
  ZarnLooperOwner(std::initializer_list<Slot*> slots, const char* function,
                  const char* file = __builtin_FILE(), int line = __builtin_LINE());
  ZarnLooperOwner(const ZarnLooperOwner&) = delete;
  ZarnLooperOwner& operator=(const ZarnLooperOwner&) = delete;

  // The running executor at `index`; null when none runs.
  qorv::executor* Get(std::size_t index) const {
    return slots_[index]->load(std::memory_order_acquire);
  }

  // Starts the loopers that are missing; false when one of them could not be started (those
  // that did start stay, idle, for the next start).
  bool Start() ZARN_EXCLUDES(mutex_);
  // Starts the loopers when they are missing and returns the one at `index` (null when it could
  // not be started). On a looper that is being stopped it returns that set's executor.
  qorv::executor* GetOrStart(std::size_t index) ZARN_EXCLUDES(mutex_);
  // Counted form of `Start` and `Drop` for objects that share the loopers: the first `Acquire`
  // starts them, the `Release` of the last drops its owner's items and leaves them idle for the
  // next `Acquire`, so that restarting does not start a new set each time. The count and the
  // loopers change together under `mutex_`. An `Acquire` that cannot start them all counts no
  // user and returns false.
  bool Acquire() ZARN_EXCLUDES(mutex_);
  void Release(const void* owner) ZARN_EXCLUDES(mutex_);

  // Detaches the default executor and drops `owner`'s queued items on every looper; the loopers
  // keep running.
  void Drop(const void* owner) ZARN_EXCLUDES(mutex_);
  // `Drop`, then ends the loopers and forgets them. From one of the loopers the loop ends after
  // the running item.
  void Stop(const void* owner) ZARN_EXCLUDES(mutex_);

 private:
  bool StartLocked() ZARN_REQUIRES(mutex_);
  void DropLocked(const void* owner) ZARN_REQUIRES(mutex_);
  // True when the calling thread runs one of the loopers being stopped.
  bool OnStoppingLooperLocked() const ZARN_REQUIRES(mutex_);
  // Waits until a stop in progress has ended, unless the calling thread runs one of its loopers.
  void AwaitStopLocked() ZARN_REQUIRES(mutex_);

  const std::vector<Slot*> slots_;
  // Where the lines of a start are written.
  const char* const function_;
  const char* const file_;
  const int line_;

  ZarnMutex mutex_;
  std::condition_variable stopped_;  // signalled when a stop has ended
  // The set a stop in progress ends.
  std::vector<qorv::executor*> stopping_ ZARN_GUARDED_BY(mutex_);
  std::size_t users_ ZARN_GUARDED_BY(mutex_) = 0;
};

#endif  // COMMON_ZARN_LOOPER_OWNER_H_
