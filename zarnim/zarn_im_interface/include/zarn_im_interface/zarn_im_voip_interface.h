#ifndef ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_H_
#define ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_H_

#include <string>

#include "zarn_im_interface/zarn_im_app_interface.h"

// The interface version that `CreateZarnImVoipInterface` accepts.
constexpr long long kZarnImVoipInterfaceVersion = 201910152135LL;

// Receives the voice-call room results and notices of a voice-call facade. Implemented by the
// application; called on the IM half's threads after the call that caused the report has
// returned (a call made while the core object is not started reports -422 so too), never after a
// `SetCallback` that replaced or removed it, or the facade's release, has returned (except for
// the rest of a report inside which that call was made). The core object's `Uninit` forgets it,
// as every callback of the core: it hears nothing more until `SetCallback` sets it again. Every
// operation does nothing unless overridden.
class ZarnImVoipCallback {
 public:
  virtual ~ZarnImVoipCallback() = default;
  virtual void OnCreateImVoipRoom(int /*error*/, unsigned long /*roomid*/,
                                  const std::string& /*groupid*/) {}
  virtual void OnReceiveZarnVoipNotify(unsigned long /*roomid*/, const std::string& /*groupid*/,
                                       const std::string& /*from_zarnim_id*/, bool /*room_valid*/) {
  }
  virtual void OnHandupVoipComplete(int /*error*/, const std::string& /*binder_zarnim_id*/) {}
  virtual void OnInviteVoipComplete(int /*error*/, const std::string& /*groupid*/,
                                    const std::string& /*invited_zarnim_id*/) {}
  virtual void OnVoipHanguped(const std::string& /*from_zarnim_id*/,
                              const std::string& /*from_openid*/, const std::string& /*groupid*/,
                              int /*type*/) {}
};

// The voice-call rooms of one application id's IM core object, which must be initialised and
// logged in through `ZarnImInterface`, `ZarnImBriefInterface` or `ZarnImAppInterface`. Any
// thread.
class ZarnImVoipInterface {
 public:
  virtual ~ZarnImVoipInterface() = default;
  // Replaces the callback set before, or with null removes it. Once this has returned the one
  // set before is not called again and may be freed: a report running in it on another thread
  // ends first, so that thread must not be waiting for the caller meanwhile. From inside a report
  // to it, on that report's thread, this returns at once and the report runs to its end.
  virtual void SetCallback(ZarnImVoipCallback* callback) = 0;
  virtual void CreateImVoipRoom(const std::string& binder_username) = 0;
  virtual void HangupImVoip(const std::string& binder_zarnim_id, int type,
                            const std::string& groupid) = 0;
  virtual void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) = 0;
};

extern "C" {

// A voice-call facade for `appid`, or null when `version` is not kZarnImVoipInterfaceVersion or
// the facade cannot be made (out of memory, or in a child of fork()).
ZARN_IM_EXPORT ZarnImVoipInterface* CreateZarnImVoipInterface(const std::string& appid,
                                                              long long version);
// Releases the facade (null does nothing); its callback hears nothing once this has returned.
// The core object goes with its last holder (ownership: zarn_im_app_interface.h).
ZARN_IM_EXPORT void DestroyZarnImVoipInterface(ZarnImVoipInterface* facade);
}

#endif  // ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_H_
