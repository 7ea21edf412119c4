#ifndef ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_EXPORT_H_
#define ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_EXPORT_H_

#include <string>
#include <vector>

#include "zarn_im_interface/zarn_im_voip_interface.h"
#include "zarnim/zarn_im_interface/zarn_im_voip_interface_imp.h"

// The voice-call facade as the application holds it: every operation is the facade's own behind the
// boundary that no exception crosses (see common/zarn_export.h); one that stops on an exception
// fails as for any other cause, and what it forwards to the core object fails as the core's
// operation does. Only this class implements the public interface, so no operation can miss the
// boundary. Thread rule: the facade's.
class ZarnImVoipInterfaceExport final : public ZarnImVoipInterface, public ZarnImVoipInterfaceImp {
 public:
  explicit ZarnImVoipInterfaceExport(const std::string& appid) : ZarnImVoipInterfaceImp(appid) {}

  void SetCallback(ZarnImVoipCallback* callback) override;
  void CreateImVoipRoom(const std::string& binder_username) override;
  void HangupImVoip(const std::string& binder_zarnim_id, int type,
                    const std::string& groupid) override;
  void InviteImVoip(const std::string& groupid, const std::string& callee_zarnim_id) override;
};

#endif  // ZARNIM_ZARN_IM_INTERFACE_ZARN_IM_VOIP_INTERFACE_EXPORT_H_
