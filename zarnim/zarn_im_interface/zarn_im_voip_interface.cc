#include <utility>

#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_impl.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"
#include "zarnim/zarn_im_interface/zarn_im_voip_interface_imp.h"

ZarnImVoipInterfaceImp::ZarnImVoipInterfaceImp(const std::string& appid)
    : appid_(appid),
      zarnim_app_interface_(ImAppRegistry::Acquire(appid)),
      callback_inner_(std::make_shared<ZarnImAppCallbackImpInner>()) {}

ZarnImVoipInterfaceImp::~ZarnImVoipInterfaceImp() {
  callback_inner_->Retire(appid_, std::move(zarnim_app_interface_));
}

void ZarnImVoipInterfaceImp::SetCallback(ZarnImVoipCallback* callback) {
  VEXO_SCOPED_LOG(0, "");
  callback_inner_->Connect(zarnim_app_interface_.get(), callback);
}

void ZarnImVoipInterfaceImp::CreateImVoipRoom(const std::string& binder_username) {
  VEXO_SCOPED_LOG(0, "");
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

extern "C" ZarnImVoipInterface* CreateZarnImVoipInterface(const std::string& appid,
                                                          long long version) {
  VEXO_SCOPED_LOG(0, "");
  return ImAppRegistry::CreateFacade<ZarnImVoipInterfaceImp>(appid, version,
                                                             kZarnImVoipInterfaceVersion);
}

extern "C" void DestroyZarnImVoipInterface(ZarnImVoipInterface* facade) {
  VEXO_SCOPED_LOG(0, "");
  delete facade;
}
