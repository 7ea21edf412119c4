#ifndef COMMON_ZARN_CANCEL_TABLE_H_
#define COMMON_ZARN_CANCEL_TABLE_H_

#include <map>
#include <utility>

#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_mutex.h"
#include "zarndev/qorv/zarn_thread_annotations.h"

// One promise per kind of cancellable operation, keyed by a half's cancel type: a new operation
// of a kind cancels the one before it, and the owner cancels by kind or all at once. Any thread:
// promises are cancelled only once the mutex is released, since a cancel runs hooks that reach
// the network adapter and rejection handlers that may register anew.
template <typename Type>
class ZarnCancelTable {
 public:
  // Registers a copy of `promise` unless `type` has an entry, which then stays.
  void AddCancel(Type type, const qorv::promise& promise) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    cancels_.emplace(type, promise);
  }
  // `promise` replaces the entry of `type`, which is cancelled.
  void SetCancel(Type type, const qorv::promise& promise) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    qorv::promise replaced = Exchange(type, promise);
    lock.Unlock();
    Cancel(std::move(replaced));
  }
  // The entry of `type` leaves the table before it is cancelled, so that a cancel hook or a
  // rejection handler that registers a new operation of the type finds the type free.
  void DoCancel(Type type) ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    qorv::promise taken = Take(type);
    lock.Unlock();
    Cancel(std::move(taken));
  }
  // Cancels every entry in ascending order of type. A stop's step: it allocates nothing, and a
  // cancel hook that throws (a closed library's cancel, short of memory) stops no other entry's
  // cancel. False when one threw: what that request uses may still be in use.
  bool DoCancelAll() noexcept ZARN_EXCLUDES(mutex_) {
    ZarnLock lock(mutex_);
    std::map<Type, qorv::promise> taken = TakeAll();
    lock.Unlock();
    return CancelEach(taken);
  }

 protected:
  // The table's mutex, which the changes below expect held; they hand back what left the table,
  // to be cancelled with `Cancel` once it is released. A table that orders its entries against
  // state of its own guards that state with it too and makes both changes under one lock.
  ZarnMutex& TableMutex() ZARN_RETURN_CAPABILITY(mutex_) { return mutex_; }
  qorv::promise Exchange(Type type, const qorv::promise& promise) ZARN_REQUIRES(mutex_) {
    return std::exchange(cancels_[type], promise);
  }
  // An entry made in advance, while memory is there, that `Exchange` takes where the type has
  // none: registering the request of a call that is already out then needs no memory.
  using Entry = typename std::map<Type, qorv::promise>::node_type;
  static Entry MakeEntry(Type type) {
    std::map<Type, qorv::promise> made;
    made.emplace(type, qorv::promise());
    return made.extract(made.begin());
  }
  qorv::promise Exchange(Type type, const qorv::promise& promise, Entry& entry)
      ZARN_REQUIRES(mutex_) {
    const auto it = cancels_.find(type);
    if (it != cancels_.end()) return std::exchange(it->second, promise);
    entry.mapped() = promise;
    cancels_.insert(std::move(entry));
    return qorv::promise();
  }
  qorv::promise Take(Type type) ZARN_REQUIRES(mutex_) {
    const auto it = cancels_.find(type);
    if (it == cancels_.end()) return qorv::promise();
    qorv::promise entry = std::move(it->second);
    cancels_.erase(it);
    return entry;
  }
  std::map<Type, qorv::promise> TakeAll() ZARN_REQUIRES(mutex_) {
    return std::exchange(cancels_, {});
  }
  // Takes out the entry of `type` only when it is `promise`'s, never a newer one.
  bool Remove(Type type, const qorv::promise& promise) ZARN_REQUIRES(mutex_) {
    const auto it = cancels_.find(type);
    if (it == cancels_.end() || it->second.state() != promise.state()) return false;
    cancels_.erase(it);
    return true;
  }
  // Nothing for an empty handle.
  static void Cancel(qorv::promise promise) {
    if (promise.state() != nullptr) promise.cancel();
  }
  // Cancels each promise of `taken`, each whatever the one before threw; false when one threw.
  static bool CancelEach(std::map<Type, qorv::promise>& taken) noexcept {
    bool ended = true;
    for (auto& entry : taken) {
      try {
        Cancel(entry.second);
      } catch (...) {
        ended = false;
      }
    }
    return ended;
  }

 private:
  ZarnMutex mutex_;
  std::map<Type, qorv::promise> cancels_ ZARN_GUARDED_BY(mutex_);
};

#endif  // COMMON_ZARN_CANCEL_TABLE_H_
