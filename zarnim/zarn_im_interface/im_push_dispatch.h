#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_DISPATCH_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_DISPATCH_H_

#include <cstdint>
#include <string>
#include <utility>

#include "common/zarn_push_slots.h"
#include "common/zarn_work_gate.h"
#include "zarn_im_api.pb.h"
#include "zarnim/zarn_im_interface/im_core_context.h"
#include "zarnim/zarn_im_interface/im_push_hold.h"
#include "zarnim/zarn_im_interface/im_voip_rooms.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"

class ImNetwork;

// Turns what the server pushes to one core object (session timeouts, IM notices, sync messages)
// and the added messages of its syncs into reports to the application's callbacks, a sync, or a
// join of a voice-call room. Thread rule: the slots run on the network library's thread and only
// copy and post, as the core's owned work, to the dispatch looper, where the pushes are handled
// one at a time in arrival order (those of a start under way are held until it is complete); the
// sync handler calls in on the IM request looper. It keeps no state of its own beyond that hold.
class ImPushDispatch : public ImSyncReceiver, public ZarnPushSlots<ImPushDispatch> {
 public:
  // The IM notice, the one command the core object subscribes for itself.
  static constexpr unsigned int kImNotifyCmdids[] = {3490};

  // A piece of `core`; the rooms that the server announces are joined in `rooms`.
  ImPushDispatch(ImCoreContext& core, ImVoipRooms& rooms) : core_(core), rooms_(rooms) {}
  ImPushDispatch(const ImPushDispatch&) = delete;
  ImPushDispatch& operator=(const ImPushDispatch&) = delete;

  // The slots, connected to the adapter's signals before it attaches and disconnected after it
  // detached.
  void Connect(ImNetwork& network);
  void Disconnect(ImNetwork& network);
  // A start holds the pushes from before the attach until it is complete, then releases them
  // (see `ImPushHold`).
  void HoldPushes() { hold_.Hold(); }
  void ReleasePushes() { hold_.Release(); }

  void onReceiveImMessage(unsigned int cmdid, const std::string& body) override;
  void onReceiveCertainMessage(unsigned int type, const ParsedImAppMessage& message) override;

 private:
  friend class ZarnPushSlots<ImPushDispatch>;

  // Slot of the adapter's session time-out signal.
  void __OnSessionTimeout();
  // A push's copy, from the push slots, to the dispatch looper as the core's owned work.
  void PostPush(ZarnPushKind kind, unsigned int cmdid, std::string bytes);
  // Work items on the dispatch looper.
  void __DoSessionTimeout();
  void __DoReceiveImMessage(unsigned int cmdid, const std::string& data);
  void __DoReceiveImNotify(unsigned int cmdid, const std::string& data);
  void __DispatchNotify(unsigned int cmdid, const std::string& body);
  // A push that names `appid` and `uin` is this object's: the object is started (`inited` under
  // the open `gate` of its session), it serves that id, and that is its signed-in user's number.
  bool IsOurs(ZarnWorkGate& gate, bool inited, const std::string& appid, std::uint64_t uin) const;

  ImCoreContext& core_;
  ImVoipRooms& rooms_;
  ImPushHold hold_{[this](ImPushHold::Work work) { return core_.PostOwned(std::move(work)); }};
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_PUSH_DISPATCH_H_
