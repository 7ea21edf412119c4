#ifndef ZARNDEV_QORV_ZARN_REDELIVERY_H_
#define ZARNDEV_QORV_ZARN_REDELIVERY_H_

#include <atomic>

// Posts that could not be made for lack of memory, made again once memory returns. The end of
// an accepted call (a promise's step, a queue's next work item) carries a node made with the
// call; a post that fails parks that node here, which needs no memory, and a thread of the
// runtime's own, started while memory is there, makes the post again until it succeeds. So a
// shortage delays an end but never loses it, and it holds no caller's thread while it lasts.
// Every operation may be called from any thread; the list is guarded by its own mutex, never
// held while a node's post runs, and held across a fork(), so that a child, which has only the
// thread that forked, finds it free and the list whole.
class ZarnRedelivery {
 public:
  // What an owner parks, made with the operation it ends.
  class Node {
   public:
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    // Makes the post again: true once made, false (or std::bad_alloc) while memory is short.
    // Runs on the redelivery thread, with none of the list's locks held.
    virtual bool Redeliver() = 0;

   protected:
    ~Node() = default;

   private:
    friend class ZarnRedelivery;
    friend class ZarnRedeliveryLoop;
    Node* parked_next_ = nullptr;
    // On the list or being redelivered; and parked again while being redelivered. Set under the
    // list's mutex; read without it by an `Unpark` that finds the node not parked.
    std::atomic<bool> parked_{false};
    bool again_ = false;
  };

  // Starts the thread once for the process, which then runs until the process ends; false when
  // it cannot be started (no memory, no thread), logged. Each half's start calls it, so that
  // the thread runs before any call is accepted.
  static bool Start() noexcept;

  // Parks `node` until a `Redeliver` of it succeeds; parking a parked node changes nothing,
  // unless it is being redelivered: it is then redelivered once more.
  // Needs no memory. The node must live until then, or until `Unpark` returned.
  static void Park(Node* node) noexcept;

  // Takes `node` off the list, and waits for a `Redeliver` of it that is running; for an owner
  // that goes while its node may be parked. Never call it from inside that `Redeliver`. A node
  // not parked takes no lock; in a child of fork() nothing is redelivered, and nothing waited for.
  static void Unpark(Node* node) noexcept;
};

#endif  // ZARNDEV_QORV_ZARN_REDELIVERY_H_
