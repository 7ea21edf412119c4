#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_

#include <memory>
#include <string>

#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_app_callbackimp.h"

class ImAppInterfaceExport;

// The voice-call facade of one application id: its rooms, forwarded to the id's core object;
// its callback hears the core through the facade's own adapter.
// Thread rule: any thread; the adapter makes the callback changes safe against running reports.
class ZarnImVoipInterfaceImp {
 public:
  explicit ZarnImVoipInterfaceImp(const std::string& appid);
  // Lets go of the core, taking the adapter out of its registry, and detaches the callback.
  ~ZarnImVoipInterfaceImp();
  ZarnImVoipInterfaceImp(const ZarnImVoipInterfaceImp&) = delete;
  ZarnImVoipInterfaceImp& operator=(const ZarnImVoipInterfaceImp&) = delete;

  void SetCallback(ZarnImVoipCallback* callback);
  void CreateImVoipRoom(const std::string& binder_username);
  void HangupImVoip(const std::string& binder_zarnim_id, int type, const std::string& groupid);
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id);

 private:
  const std::string appid_;
  // This facade's hold of the core object, handed back to the registry by the release.
  std::shared_ptr<ImAppInterfaceExport> hold_;
  // The core object, every operation's target; still set while the release waits for a report
  // to this facade's callback, which may call the facade meanwhile.
  ImAppInterfaceExport* const zarnim_app_interface_;
  // Retired with the facade, and freed once nothing can report to it any more (see
  // `ZarnImAppCallbackImpInner::Retire`).
  const std::shared_ptr<ZarnImAppCallbackImpInner> callback_inner_;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_IMP_H_
