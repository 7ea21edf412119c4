#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_

#include <string>

#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_app_callbackimp.h"

// The voice-call facade of one application id: its rooms, forwarded to the id's core object;
// its callback hears the core through the facade's own adapter.
// Thread rule: any thread; the adapter makes the callback changes safe against running reports.
class ZarnImVoipInterfaceImp : public ZarnImVoipInterface {
 public:
  explicit ZarnImVoipInterfaceImp(const std::string& appid);
  // Lets go of the core, taking the adapter out of its registry, and detaches the callback.
  ~ZarnImVoipInterfaceImp() override;
  ZarnImVoipInterfaceImp(const ZarnImVoipInterfaceImp&) = delete;
  ZarnImVoipInterfaceImp& operator=(const ZarnImVoipInterfaceImp&) = delete;

  void SetCallback(ZarnImVoipCallback* callback) override;
  void CreateImVoipRoom(const std::string& binder_username) override;
  void HangupImVoip(const std::string& binder_zarnim_id, int type,
                    const std::string& groupid) override;
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) override;

 private:
  const std::string appid_;
  ImAppInterfaceImpl* const zarnim_app_interface_;
  // Retired, not deleted, with the facade (see `ZarnImAppCallbackImpInner::Retire`).
  ZarnImAppCallbackImpInner* const callback_inner_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_
