#include "zarndev/qorv/zarn_redelivery.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>

#include "zarndev/qorv/zarn_contain.h"
#include "zarndev/qorv/zarn_log.h"

namespace {

// The first pause after a post that failed again, and the longest: short enough that a report
// follows soon after memory returns, long enough that a shortage that lasts costs little.
constexpr std::chrono::milliseconds kFirstPause(1);
constexpr std::chrono::milliseconds kLongestPause(50);

// The list and its thread, for the process. Built in static storage and never destroyed: a
// first park may come while memory is short, and the thread reads it until the process ends.
struct Redelivery {
  std::mutex mutex;
  // Wakes the thread when a node is parked.
  std::condition_variable parked;
  // Wakes an `Unpark` waiting for the node that the thread is redelivering.
  std::condition_variable redelivered;
  ZarnRedelivery::Node* first = nullptr;
  ZarnRedelivery::Node* last = nullptr;
  ZarnRedelivery::Node* running = nullptr;
  bool started = false;
  // In a child of fork(), which has only the thread that forked: the list is its alone.
  std::atomic<bool> in_child{false};
};

Redelivery& State();

// The list's mutex is held across a fork(), as the C library holds its allocator's: a thread of
// the parent parking or unparking at the fork would leave it held for ever in the child, whose
// releases still unpark. The child has no redelivery thread: nothing runs there, and a later park
// starts one. Without memory for the handlers the child is not helped, and nothing else changes.
void LockForFork() { State().mutex.lock(); }
void UnlockInParent() { State().mutex.unlock(); }
void UnlockInChild() {
  Redelivery& r = State();
  r.running = nullptr;
  r.started = false;
  r.in_child.store(true, std::memory_order_relaxed);
  r.mutex.unlock();
}

Redelivery* Make(void* storage) {
  auto* made = ::new (storage) Redelivery();
  static_cast<void>(::pthread_atfork(&LockForFork, &UnlockInParent, &UnlockInChild));
  return made;
}

Redelivery& State() {
  alignas(Redelivery) static unsigned char storage[sizeof(Redelivery)];
  static Redelivery* const state = Make(storage);
  return *state;
}

}  // namespace

// The list is walked through the nodes' private links, which only this class may reach.
class ZarnRedeliveryLoop {
 public:
  static void Run();
  static bool StartLocked(Redelivery& r);
  // Takes a parked `node` off the list, with the list's mutex held or in a child of fork().
  static void TakeOff(Redelivery& r, ZarnRedelivery::Node* node);
};

void ZarnRedeliveryLoop::Run() {
  Redelivery& r = State();
  std::chrono::milliseconds pause = kFirstPause;
  std::unique_lock<std::mutex> lock(r.mutex);
  for (;;) {
    r.parked.wait(lock, [&r] { return r.first != nullptr; });
    ZarnRedelivery::Node* node = r.first;
    r.first = node->parked_next_;
    if (r.first == nullptr) r.last = nullptr;
    node->parked_next_ = nullptr;
    r.running = node;
    node->again_ = false;
    lock.unlock();
    bool done = false;
    try {
      done = node->Redeliver();
    } catch (const std::bad_alloc&) {
    } catch (...) {
      // Not a shortage: trying again would not help, and the node is let go.
      done = true;
    }
    lock.lock();
    r.running = nullptr;
    if (!node->parked_.load(std::memory_order_relaxed)) {
      // Unparked while it ran.
    } else if (done && !node->again_) {
      // The last touch of the node here: an `Unpark` that reads it false may free the node.
      node->parked_.store(false, std::memory_order_release);
    } else if (r.last == nullptr) {
      r.first = r.last = node;
    } else {
      r.last->parked_next_ = node;
      r.last = node;
    }
    r.redelivered.notify_all();
    if (done) {
      pause = kFirstPause;
      continue;
    }
    // Memory is still short: the list is tried again after a pause, longer each time.
    r.parked.wait_for(lock, pause);
    pause = std::min(pause * 2, kLongestPause);
  }
}

bool ZarnRedeliveryLoop::StartLocked(Redelivery& r) {
  if (r.started) return true;
  std::thread(&ZarnRedeliveryLoop::Run).detach();
  r.started = true;
  return true;
}

bool ZarnRedelivery::Start() noexcept {
  Redelivery& r = State();
  try {
    std::lock_guard<std::mutex> lock(r.mutex);
    return ZarnRedeliveryLoop::StartLocked(r);
  } catch (const std::exception& e) {
    qorv::contain("the redelivery thread's failure could not be logged",
                  [&e] { VEXO_LOG(4, "%@(), cannot start the redelivery thread: %_", e.what()); });
    return false;
  }
}

void ZarnRedelivery::Park(Node* node) noexcept {
  Redelivery& r = State();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (node->parked_.load(std::memory_order_relaxed)) {
    if (r.running == node) node->again_ = true;
    return;
  }
  node->parked_.store(true, std::memory_order_relaxed);
  if (r.last == nullptr) {
    r.first = r.last = node;
  } else {
    r.last->parked_next_ = node;
    r.last = node;
  }
  // A process whose halves never started it (a test of the runtime alone) starts it now, when
  // that can be done; else the node waits for the next start.
  try {
    ZarnRedeliveryLoop::StartLocked(r);
  } catch (...) {
  }
  r.parked.notify_one();
}

void ZarnRedeliveryLoop::TakeOff(Redelivery& r, ZarnRedelivery::Node* node) {
  node->parked_.store(false, std::memory_order_relaxed);
  ZarnRedelivery::Node* before = nullptr;
  for (ZarnRedelivery::Node* n = r.first; n != nullptr; before = n, n = n->parked_next_) {
    if (n != node) continue;
    (before == nullptr ? r.first : before->parked_next_) = n->parked_next_;
    if (r.last == n) r.last = before;
    n->parked_next_ = nullptr;
    break;
  }
}

void ZarnRedelivery::Unpark(Node* node) noexcept {
  // The calls that park a node have ended before its owner unparks it: one not parked now stays
  // so, and only the redelivery thread, which is done with it, may have taken it off.
  if (!node->parked_.load(std::memory_order_acquire)) return;
  Redelivery& r = State();
  if (r.in_child.load(std::memory_order_relaxed)) return ZarnRedeliveryLoop::TakeOff(r, node);
  std::unique_lock<std::mutex> lock(r.mutex);
  if (!node->parked_.load(std::memory_order_relaxed)) return;
  ZarnRedeliveryLoop::TakeOff(r, node);
  r.redelivered.wait(lock, [&r, node] { return r.running != node; });
}
