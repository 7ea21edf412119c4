#ifndef ZARNIM_ZARN_IM_INTERFACE_IM_VOIP_ROOMS_H_
#define ZARNIM_ZARN_IM_INTERFACE_IM_VOIP_ROOMS_H_

#include <string>

#include "zarnim/zarn_im_interface/im_core_context.h"

// The voice-call room operations of one core object, each a cancellable call of its own type
// that carries the account's VoIP application id. Thread rule: any thread; the requests go out
// on the dispatch looper (a join at once) and report under a pass of the start's gate. It keeps
// no state of its own.
class ImVoipRooms {
 public:
  explicit ImVoipRooms(ImCoreContext& core) : core_(core) {}
  ImVoipRooms(const ImVoipRooms&) = delete;
  ImVoipRooms& operator=(const ImVoipRooms&) = delete;

  void SetVoipAppid(const std::string& voip_appid);
  void CreateImVoipRoom(const std::string& binder_username);
  void JoinImVoipRoom(const std::string& groupid, const std::string& from_zarnim_id);
  void HangupImVoip(const std::string& binder_zarnim_id, int type, const std::string& groupid);
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id);

 private:
  // The VoIP application id of the account; "" when not initialised.
  std::string VoipAppid();

  ImCoreContext& core_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_IM_VOIP_ROOMS_H_
