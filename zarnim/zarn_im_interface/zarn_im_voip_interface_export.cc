/*
 * Puts each voice-call operation of ZarnImVoipInterfaceImp inside zarn_export under its own name.
 * The application's calls therefore reach the base only through that wrapper, and this class adds
 * no state.
 */
#include "zarnim/zarn_im_interface/zarn_im_voip_interface_export.h"

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"

using VoipImpl = ZarnImVoipInterfaceImp;

void ZarnImVoipInterfaceExport::SetCallback(ZarnImVoipCallback* callback) {
  // VoipImpl:: binds to the base's method. Without it the call would name this override and
  // recurse, and the same holds for each method below.
  zarn_export(VEXO_TAG, "SetCallback", [&] { VoipImpl::SetCallback(callback); });
}

void ZarnImVoipInterfaceExport::CreateImVoipRoom(const std::string& binder_username) {
  zarn_export(VEXO_TAG, "CreateImVoipRoom", [&] { VoipImpl::CreateImVoipRoom(binder_username); });
}

void ZarnImVoipInterfaceExport::HangupImVoip(const std::string& binder_zarnim_id, int type,
                                             const std::string& groupid) {
  zarn_export(VEXO_TAG, "HangupImVoip",
              [&] { VoipImpl::HangupImVoip(binder_zarnim_id, type, groupid); });
}

void ZarnImVoipInterfaceExport::InviteImVoip(const std::string& groupid,
                                             const std::string& callee_zarnim_id) {
  zarn_export(VEXO_TAG, "InviteImVoip", [&] { VoipImpl::InviteImVoip(groupid, callee_zarnim_id); });
}
