/*
 * Keeps, per operation type, the newest call serial next to the base table's cancel entries, all
 * under the one table mutex. `NewCall` hands out a serial, and `SetCancel` registers a request
 * only while its serial is still the newest. `EndCall` and `IsNewest` compare against that serial,
 * while `DoCancel` and `DoCancelAll` advance it. Every cancel here runs after the lock is let go.
 */
#include "zarnim/zarn_im_interface/im_cancel_table.h"

#include "zarndev/qorv/zarn_lock.h"

unsigned long ImCancelTable::NewCall(ImCancelType type) {
  ZarnLock lock(TableMutex());
  // `call_serial_` only grows, so no serial repeats. For example, NewCall(A) returns 5, then
  // DoCancel(A) sets A's newest to 6, and a later SetCancel with 5 finds itself overtaken.
  return newest_calls_[type] = ++call_serial_;
}

void ImCancelTable::SetCancel(ImCancelType type, const qorv::promise& request,
                              unsigned long serial) {
  SetCancel(type, request, serial, MakeEntry(type));
}

void ImCancelTable::SetCancel(ImCancelType type, const qorv::promise& request, unsigned long serial,
                              Entry entry) {
  ZarnLock lock(TableMutex());
  // The call's serial was taken by `NewCall`, so its type is in `newest_calls_`.
  const bool overtaken = newest_calls_[type] != serial;
  // When overtaken, nothing is exchanged and the newer call's entry stays; `replaced` is left
  // default-made.
  const qorv::promise replaced = overtaken ? qorv::promise() : Exchange(type, request, entry);
  lock.Unlock();
  Cancel(replaced);
  // An overtaken call cancels its own request, since nothing else holds it.
  if (overtaken) Cancel(request);
}

bool ImCancelTable::EndCall(ImCancelType type, const std::weak_ptr<qorv::promise_base>& own,
                            unsigned long serial) {
  const std::shared_ptr<qorv::promise_base> state = own.lock();
  if (state == nullptr) return false;
  ZarnLock lock(TableMutex());
  // Remove runs first, so the entry is taken out even when a newer serial makes the answer false.
  return Remove(type, qorv::promise(state)) && newest_calls_[type] == serial;
}

bool ImCancelTable::IsNewest(ImCancelType type, unsigned long serial) {
  ZarnLock lock(TableMutex());
  return newest_calls_[type] == serial;
}

bool ImCancelTable::RemoveCancel(ImCancelType type, const qorv::promise& promise) {
  ZarnLock lock(TableMutex());
  return Remove(type, promise);
}

void ImCancelTable::DoCancel(ImCancelType type) {
  ZarnLock lock(TableMutex());
  // A call that took its serial but has not registered yet is withdrawn here: its later SetCancel
  // sees itself overtaken.
  newest_calls_[type] = ++call_serial_;
  qorv::promise taken = Take(type);
  lock.Unlock();
  Cancel(std::move(taken));
}

bool ImCancelTable::DoCancelAll() noexcept {
  ZarnLock lock(TableMutex());
  // Only types already in `newest_calls_` move on; the loop only assigns, so it allocates nothing.
  for (auto& newest : newest_calls_) newest.second = ++call_serial_;
  auto entries = TakeAll();
  lock.Unlock();
  return CancelEach(entries);
}
