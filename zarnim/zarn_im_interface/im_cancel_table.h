#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_CANCEL_TABLE_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_CANCEL_TABLE_H_

#include <map>
#include <memory>

#include "common/zarn_cancel_table.h"
#include "zarn_im_api.pb.h"
#include "zarndev/qorv/promise"
#include "zarndev/qorv/zarn_thread_annotations.h"

// The IM core object's cancel table, with a serial for each call of an operation: a cancel or a
// newer call made once a call was asked for reaches its request also when the request goes out
// only later (on the dispatch looper), and a result that a newer call or a cancel overtook
// reports nothing. Any thread; the table's one mutex guards the entries and the serials
// together, so that a call's check of its serial and its registration are one step against a
// cancel.
class ImCancelTable : private ZarnCancelTable<ImCancelType> {
 public:
  // A new call of `type`: its serial, the newest of the type from now on.
  unsigned long NewCall(ImCancelType type);
  // Registers `request`, the request of the call `serial`, and cancels the one it replaces, so
  // that two calls of one type started at once leave neither unregistered. When a cancel or a
  // newer call of the type came after the call was asked for, `request` is cancelled at once
  // instead.
  void SetCancel(ImCancelType type, const qorv::promise& request, unsigned long serial);
  // The same with an entry made before the request went out (`MakeEntry`): needs no memory.
  using ZarnCancelTable<ImCancelType>::Entry;
  using ZarnCancelTable<ImCancelType>::MakeEntry;
  void SetCancel(ImCancelType type, const qorv::promise& request, unsigned long serial,
                 Entry entry);
  // What a completion handler asks before it reports: its own entry was still registered (now
  // removed) and no newer call of its type was made. A replaced or cancelled request, or one
  // that a newer call is about to replace, reports nothing.
  bool EndCall(ImCancelType type, const std::weak_ptr<qorv::promise_base>& own,
               unsigned long serial);
  // Whether the call `serial` is still the newest of its type: no cancel and no newer call came
  // since it was asked for. What a follow-up step of a call asks before it sends or writes.
  bool IsNewest(ImCancelType type, unsigned long serial);
  // Takes out the entry of `type` only when it is `promise`'s, never a newer one.
  bool RemoveCancel(ImCancelType type, const qorv::promise& promise);
  // Both also withdraw the calls asked for and not registered yet: the newest serial of their
  // types moves on. `DoCancelAll` is a stop's step: it allocates nothing and throws nothing, and
  // says false when a cancel hook threw (see `ZarnCancelTable::DoCancelAll`).
  void DoCancel(ImCancelType type);
  bool DoCancelAll() noexcept;

 private:
  std::map<ImCancelType, unsigned long> newest_calls_ ZARN_GUARDED_BY(TableMutex());
  unsigned long call_serial_ ZARN_GUARDED_BY(TableMutex()) = 0;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_CANCEL_TABLE_H_
