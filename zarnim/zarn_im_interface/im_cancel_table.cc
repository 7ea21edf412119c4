#include "zarnim/zarn_im_interface/im_cancel_table.h"

unsigned long ImCancelTable::NewCall(ImCancelType type) {
  return Locked([&] { return newest_calls_[type] = ++call_serial_; });
}

void ImCancelTable::SetCancel(ImCancelType type, const qorv::promise& request,
                              unsigned long serial) {
  bool overtaken = false;
  Cancel(Locked([&] {
    overtaken = newest_calls_[type] != serial;
    return overtaken ? qorv::promise() : Exchange(type, request);
  }));
  if (overtaken) Cancel(request);
}

bool ImCancelTable::EndCall(ImCancelType type, const std::weak_ptr<qorv::promise_base>& own,
                            unsigned long serial) {
  const std::shared_ptr<qorv::promise_base> state = own.lock();
  if (state == nullptr) return false;
  return Locked(
      [&] { return Remove(type, qorv::promise(state)) && newest_calls_[type] == serial; });
}

bool ImCancelTable::IsNewest(ImCancelType type, unsigned long serial) {
  return Locked([&] { return newest_calls_[type] == serial; });
}

bool ImCancelTable::RemoveCancel(ImCancelType type, const qorv::promise& promise) {
  return Locked([&] { return Remove(type, promise); });
}

void ImCancelTable::DoCancel(ImCancelType type) {
  Cancel(Locked([&] {
    newest_calls_[type] = ++call_serial_;
    return Take(type);
  }));
}

void ImCancelTable::DoCancelAll() {
  const auto entries = Locked([&] {
    for (auto& newest : newest_calls_) newest.second = ++call_serial_;
    return TakeAll();
  });
  for (const auto& entry : entries) Cancel(entry.second);
}
