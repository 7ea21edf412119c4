// Voice-call room requests of one core object. Create, hang-up and invite build their parameters
// on the calling thread and hand them to `core_.PostCall` under a cancel type of their own, along
// with a logger and a reporter. Join checks the start itself and registers its call at once, under
// the pass it already holds. The VoIP appid that `SetVoipAppid` stores in the account is read back
// by `VoipAppid` when each request is built, so a request made before it is set carries whatever
// the account holds.
#define VEXO_TAG "ImAppInterfaceImpl"
#define VEXO_MAIN_SOURCE "zarnim/zarn_im_interface/zarn_im_app_interface.cc"

#include "zarnim/zarn_im_interface/im_voip_rooms.h"

#include <cstdint>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_cgi/cgi_im_createroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_invitevoip.h"
#include "zarnim/zarn_im_cgi/cgi_im_joinroom.h"
#include "zarnim/zarn_im_cgi/cgi_im_voiphangup.h"
#include "zarnim/zarn_im_logic/im_account.h"

void ImVoipRooms::SetVoipAppid(const std::string& voip_appid) {
  VEXO_SCOPED_LOG(0, "voipAppid = %_", voip_appid);
  // The pass holds the start's gate until return. When the object is not started, nothing is
  // stored and nothing is reported.
  const ImCoreContext::StartPass started(core_);
  if (!ImCoreContext::Started(started)) return;
  // The commiter is in scope around the Set and lasts until the function returns.
  ImAccount::Commiter commiter(core_.Account());
  core_.Account()->Set(kImKeyVoipAppid, voip_appid);
}

void ImVoipRooms::CreateImVoipRoom(const std::string& binder_username) {
  VEXO_SCOPED_LOG(0, "");
  ImApiCreateRoomParams params;
  params.set_binderusername(binder_username);
  // The appid is read now, when the call is made, not when the request runs. It is "" when the
  // object is not started.
  params.set_appid(VoipAppid());
  // The parameters are copied into the request maker, so the request does not depend on this
  // frame.
  core_.PostCall(
      IM_CANCEL_TYPE_CREATE_VOIP_ROOM,
      [this, params] { return ZarnImCreateRoomAsync(core_.Network(), core_.Account(), params); },
      [](int code, const ImApiCreateRoomResp& room) {
        VEXO_LOG(1, "ImApiCreateRoom errCode=%_  roomid=%_ groupid=%_", code, room.roomid(),
                 room.groupid());
      },
      [](int code, const ImApiCreateRoomResp& room) {
        // The reply's code is passed through together with the response's room id and group id.
        return calling(&ZarnImAppCallback::OnCreateImVoipRoom, code, room.roomid(), room.groupid());
      },
      &ZarnImAppCallback::OnCreateImVoipRoom, 0ul, std::string());
}

void ImVoipRooms::JoinImVoipRoom(const std::string& groupid, const std::string& from_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "JoinRoom groupId = %_, fromZarnId = %_", groupid, from_zarnim_id);
  // The serial is taken before the start check and is passed to the registration below.
  const unsigned long serial = core_.Cancels().NewCall(IM_CANCEL_TYPE_JOIN_VOIP_ROOM);
  const ImCoreContext::StartPass started(core_);
  if (!ImCoreContext::Started(started)) {
    // A join reports no code: it tells its failure by a room id of 0, as when it runs out of
    // memory.
    return core_.ReportNotStarted(&ZarnImAppCallback::OnReceiveZarnVoipNotify, 0ul, groupid,
                                  from_zarnim_id, false);
  }
  ImApiJoinRoomParams params;
  params.set_appid(VoipAppid());
  params.set_groupid(groupid);
  // The join is registered under the gate of the pass already held, so it goes out at once rather
  // than being posted.
  core_.RegisterCall(
      IM_CANCEL_TYPE_JOIN_VOIP_ROOM, started.gate(), serial,
      [&] { return ZarnImJoinRoomAsync(core_.Network(), core_.Account(), params); },
      [](int code, unsigned long roomid, bool room_valid) {
        VEXO_LOG(1, "ImApiJoinRoom errCode=%_  roomid=%_ roomValid=%_", code, roomid, room_valid);
      },
      [groupid, from_zarnim_id](int, unsigned long roomid, bool room_valid) {
        return calling(&ZarnImAppCallback::OnReceiveZarnVoipNotify, roomid, groupid, from_zarnim_id,
                       room_valid);
      },
      // A join that runs out of memory finds no room.
      calling(&ZarnImAppCallback::OnReceiveZarnVoipNotify, 0ul, groupid, from_zarnim_id, false));
}

void ImVoipRooms::HangupImVoip(const std::string& binder_zarnim_id, int type,
                               const std::string& groupid) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "HangupImVoip binderZarnId = %_, hangupType = %_, groupId = %_", binder_zarnim_id,
           type, groupid);
  ImApiVoipHangupParams params;
  params.set_binderusername(binder_zarnim_id);
  // Any type goes out unchecked, in the wire field's unsigned form.
  params.set_hanguptype(static_cast<std::uint32_t>(type));
  params.set_groupid(groupid);
  params.set_appid(VoipAppid());
  core_.PostCall(
      IM_CANCEL_TYPE_HANGUP_VOIP,
      [this, params] { return ZarnImVoipHangupAsync(core_.Network(), core_.Account(), params); },
      [binder_zarnim_id](int code) {
        VEXO_LOG(1, "HangupImVoip errCode=%_  binderZarnId=%_", code, binder_zarnim_id);
      },
      [binder_zarnim_id](int code) {
        return calling(&ZarnImAppCallback::OnHandupVoipComplete, code, binder_zarnim_id);
      },
      &ZarnImAppCallback::OnHandupVoipComplete, binder_zarnim_id);
}

void ImVoipRooms::InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  VEXO_LOG(1, "InviteImVoip toZarnId = %_", callee_zarnim_id);
  ImApiInviteVoipParams params;
  params.set_groupid(groupid);
  params.set_tozarnimid(callee_zarnim_id);
  core_.PostCall(
      IM_CANCEL_TYPE_INVITE_VOIP,
      [this, params] { return ZarnImInviteVoipAsync(core_.Network(), core_.Account(), params); },
      [groupid, callee_zarnim_id](int code) {
        VEXO_LOG(1, "InviteImVoip errCode=%_ groupId=%_ toZarnId=%_", code, groupid,
                 callee_zarnim_id);
      },
      [groupid, callee_zarnim_id](int code) {
        return calling(&ZarnImAppCallback::OnInviteVoipComplete, code, groupid, callee_zarnim_id);
      },
      &ZarnImAppCallback::OnInviteVoipComplete, groupid, callee_zarnim_id);
}

// The account is read only while the pass holds the gate; otherwise the result is "".
std::string ImVoipRooms::VoipAppid() {
  const ImCoreContext::StartPass started(core_);
  return started ? core_.Account()->Get(kImKeyVoipAppid) : std::string();
}
