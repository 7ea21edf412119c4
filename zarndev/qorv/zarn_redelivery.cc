#include "zarndev/qorv/zarn_redelivery.h"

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
};

Redelivery& State() {
  alignas(Redelivery) static unsigned char storage[sizeof(Redelivery)];
  static Redelivery* const state = ::new (static_cast<void*>(storage)) Redelivery();
  return *state;
}

}  // namespace

// The list is walked through the nodes' private links, which only this class may reach.
class ZarnRedeliveryLoop {
 public:
  static void Run();
  static bool StartLocked(Redelivery& r);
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
    if (!node->parked_) {
      // Unparked while it ran.
    } else if (done && !node->again_) {
      node->parked_ = false;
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
  if (node->parked_) {
    if (r.running == node) node->again_ = true;
    return;
  }
  node->parked_ = true;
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

void ZarnRedelivery::Unpark(Node* node) noexcept {
  Redelivery& r = State();
  std::unique_lock<std::mutex> lock(r.mutex);
  if (!node->parked_) return;
  node->parked_ = false;
  Node* before = nullptr;
  for (Node* n = r.first; n != nullptr; before = n, n = n->parked_next_) {
    if (n != node) continue;
    (before == nullptr ? r.first : before->parked_next_) = n->parked_next_;
    if (r.last == n) r.last = before;
    n->parked_next_ = nullptr;
    break;
  }
  r.redelivered.wait(lock, [&r, node] { return r.running != node; });
}
