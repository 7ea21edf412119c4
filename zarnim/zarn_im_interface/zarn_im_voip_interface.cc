/*
 * Implements the voice-call facade. Construction takes a hold on the application id's core object
 * from ImAppRegistry and makes a callback adapter; the room operations go straight to the core;
 * destruction hands the hold to the adapter's Retire. Two C entry points create a
 * ZarnImVoipInterfaceExport through the registry and delete one, each inside zarn_export.
 */
#include <utility>

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_export.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"
#include "zarnim/zarn_im_interface/zarn_im_voip_interface_export.h"
#include "zarnim/zarn_im_interface/zarn_im_voip_interface_imp.h"

// Initializers run in the header's member order, not this list's order. hold_ is declared before
// zarnim_app_interface_, which reads hold_.get(), so swapping those declarations would read a
// shared_ptr not yet constructed.
ZarnImVoipInterfaceImp::ZarnImVoipInterfaceImp(const std::string& appid)
    : appid_(appid),
      hold_(ImAppRegistry::Acquire(appid)),
      zarnim_app_interface_(hold_.get()),
      callback_inner_(std::make_shared<ZarnImAppCallbackImpInner>()) {}

// A destructor that throws would end the process: the release is contained as an export is.
ZarnImVoipInterfaceImp::~ZarnImVoipInterfaceImp() {
  // hold_ is moved into Retire, so this object's shared_ptr is empty afterwards while
  // zarnim_app_interface_ keeps its value. The log name matches the C destroy function's.
  zarn_export(VEXO_TAG, "DestroyZarnImVoipInterface",
              [this] { callback_inner_->Retire(appid_, std::move(hold_)); });
}

void ZarnImVoipInterfaceImp::SetCallback(ZarnImVoipCallback* callback) {
  VEXO_SCOPED_LOG(0, "");
  // Every call goes to the one adapter made in the constructor, together with the core pointer;
  // this object stores no callback pointer itself.
  callback_inner_->Connect(zarnim_app_interface_, callback);
}

void ZarnImVoipInterfaceImp::CreateImVoipRoom(const std::string& binder_username) {
  VEXO_SCOPED_LOG(0, "");
  // No lock and no null test here: the call goes straight to the core pointer fixed at
  // construction, as in the two methods below.
  zarnim_app_interface_->CreateImVoipRoom(binder_username);
}

void ZarnImVoipInterfaceImp::HangupImVoip(const std::string& binder_zarnim_id, int type,
                                          const std::string& groupid) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->HangupImVoip(binder_zarnim_id, type, groupid);
}

void ZarnImVoipInterfaceImp::InviteImVoip(const std::string& groupid,
                                          const std::string& callee_zarnim_id) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->InviteImVoip(groupid, callee_zarnim_id);
}

// Null when the facade cannot be made.
extern "C" ZarnImVoipInterface* CreateZarnImVoipInterface(const std::string& appid,
                                                          long long version) {
  return zarn_export(VEXO_TAG, "CreateZarnImVoipInterface", [&]() -> ZarnImVoipInterface* {
    VEXO_SCOPED_LOG_AS(0, "CreateZarnImVoipInterface", "");
    // The caller's version and kZarnImVoipInterfaceVersion both go to the registry with this
    // function's name. The explicit lambda return type makes zarn_export yield the public
    // interface pointer.
    return ImAppRegistry::CreateFacade<ZarnImVoipInterfaceExport>(
        appid, version, kZarnImVoipInterfaceVersion, "CreateZarnImVoipInterface");
  });
}

extern "C" void DestroyZarnImVoipInterface(ZarnImVoipInterface* facade) {
  zarn_export(VEXO_TAG, "DestroyZarnImVoipInterface", [facade] {
    VEXO_SCOPED_LOG_AS(0, "DestroyZarnImVoipInterface", "");
    // Deleting null does nothing. Any other pointer must come from CreateZarnImVoipInterface and
    // be passed here once, since a second delete is undefined.
    delete facade;
  });
}
