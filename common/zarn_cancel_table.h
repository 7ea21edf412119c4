#ifndef COMMON_ZARN_CANCEL_TABLE_H_
#define COMMON_ZARN_CANCEL_TABLE_H_

#include <map>
#include <mutex>
#include <utility>

#include "zarndev/qorv/promise"

// One promise per kind of cancellable operation, keyed by a half's cancel type: a new operation
// of a kind cancels the one before it, and the owner cancels by kind or all at once. Any thread:
// the mutex guards the map, and promises are cancelled only once it is released, since a cancel
// runs hooks that reach the network adapter and rejection handlers that may register anew.
template <typename Type>
class ZarnCancelTable {
 public:
  // Registers a copy of `promise` unless `type` has an entry, which then stays.
  void AddCancel(Type type, const qorv::promise& promise) {
    Locked([&] { cancels_.emplace(type, promise); });
  }
  // `promise` replaces the entry of `type`, which is cancelled.
  void SetCancel(Type type, const qorv::promise& promise) {
    Cancel(Locked([&] { return Exchange(type, promise); }));
  }
  // The entry of `type` leaves the table before it is cancelled, so that a cancel hook or a
  // rejection handler that registers a new operation of the type finds the type free.
  void DoCancel(Type type) {
    Cancel(Locked([&] { return Take(type); }));
  }
  // Cancels every entry in ascending order of type.
  void DoCancelAll() {
    for (auto& entry : Locked([&] { return TakeAll(); })) Cancel(entry.second);
  }

 protected:
  // Runs `change` with the mutex held and returns its result. The changes below expect it held
  // and hand back what left the table, to be cancelled with `Cancel` once it is released; a
  // table that orders its entries against state of its own makes both in one `change`.
  template <typename Change>
  auto Locked(Change change) {
    const std::lock_guard<std::mutex> lock(mutex_);
    return change();
  }
  qorv::promise Exchange(Type type, const qorv::promise& promise) {
    return std::exchange(cancels_[type], promise);
  }
  qorv::promise Take(Type type) {
    const auto it = cancels_.find(type);
    if (it == cancels_.end()) return qorv::promise();
    qorv::promise entry = std::move(it->second);
    cancels_.erase(it);
    return entry;
  }
  std::map<Type, qorv::promise> TakeAll() { return std::exchange(cancels_, {}); }
  // Takes out the entry of `type` only when it is `promise`'s, never a newer one.
  bool Remove(Type type, const qorv::promise& promise) {
    const auto it = cancels_.find(type);
    if (it == cancels_.end() || it->second.state() != promise.state()) return false;
    cancels_.erase(it);
    return true;
  }
  // Nothing for an empty handle.
  static void Cancel(qorv::promise promise) {
    if (promise.state() != nullptr) promise.cancel();
  }

 private:
  std::mutex mutex_;  // guards cancels_
  std::map<Type, qorv::promise> cancels_;
};

#endif  // COMMON_ZARN_CANCEL_TABLE_H_
