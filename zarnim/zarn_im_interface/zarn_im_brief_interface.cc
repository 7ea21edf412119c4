/*
 * Implements the brief facade, which forwards each operation to the core object of its application
 * id. The constructor takes that core object from ImAppRegistry, and the destructor hands it back.
 * Raw requests go out with the facade's own adapter as their receiver, and SetCallback connects
 * the application's callback to that adapter. The exported create and destroy functions make and
 * delete the facade inside zarn_export.
 */
#include <utility>

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_export.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"
#include "zarnim/zarn_im_interface/zarn_im_brief_interface_export.h"
#include "zarnim/zarn_im_interface/zarn_im_brief_interface_imp.h"

// zarnim_app_interface_ is initialised from hold_, so it must stay declared after hold_: members
// are initialised in declaration order, not in the order of this list.
ZarnImBriefInterfaceImp::ZarnImBriefInterfaceImp(const std::string& appid)
    : appid_(appid),
      hold_(ImAppRegistry::Acquire(appid)),
      zarnim_app_interface_(hold_.get()),
      callback_inner_(std::make_shared<ZarnImAppCallbackImpInner>()) {}

// A destructor that throws would end the process: the release is contained as an export is.
ZarnImBriefInterfaceImp::~ZarnImBriefInterfaceImp() {
  // hold_ is moved rather than copied, so this facade's share of the core goes to Retire. The raw
  // pointer member is untouched by the move.
  zarn_export(VEXO_TAG, "DestroyZarnImBriefInterface",
              [this] { callback_inner_->Retire(appid_, std::move(hold_)); });
}

void ZarnImBriefInterfaceImp::Login() {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->StartImLogin();
}

void ZarnImBriefInterfaceImp::SetCallback(ZarnImBriefCallback* callback) {
  VEXO_SCOPED_LOG(0, "");
  callback_inner_->Connect(zarnim_app_interface_, callback);
}

unsigned int ZarnImBriefInterfaceImp::SendAppRequest(const ImAppRequest& request) {
  VEXO_SCOPED_LOG(0, "");
  // The adapter, not the application's callback, is given to the core as the receiver of this
  // request's response.
  return zarnim_app_interface_->SendAppRequest(request, callback_inner_);
}

void ZarnImBriefInterfaceImp::CancelAppRequest(unsigned int taskid) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->CancelAppRequest(taskid);
}

void ZarnImBriefInterfaceImp::CancelAllAppTask() {}

unsigned long ZarnImBriefInterfaceImp::GetRealUin() {
  const unsigned long uin = zarnim_app_interface_->GetRealUin();
  VEXO_SCOPED_LOG(0, "zarnim_app_interface_->GetRealUin() = %_", uin);
  return uin;
}

unsigned long ZarnImBriefInterfaceImp::GetShowUin() {
  VEXO_SCOPED_LOG(0, "");
  return zarnim_app_interface_->GetRealUin();
}

void ZarnImBriefInterfaceImp::SubscribeNotifyCmdids(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImBriefInterfaceImp::UnsubscribeNotifyCmdids(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImBriefInterfaceImp::SubscribeSyncMessageTypes(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImBriefInterfaceImp::UnsubscribeSyncMessageTypes(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

// Null when the facade cannot be made.
extern "C" ZarnImBriefInterface* CreateZarnImBriefInterface(const std::string& appid,
                                                            long long version) {
  return zarn_export(VEXO_TAG, "CreateZarnImBriefInterface", [&]() -> ZarnImBriefInterface* {
    VEXO_SCOPED_LOG_AS(0, "CreateZarnImBriefInterface", "");
    return ImAppRegistry::CreateFacade<ZarnImBriefInterfaceExport>(
        appid, version, kZarnImBriefInterfaceVersion, "CreateZarnImBriefInterface");
  });
}

extern "C" void DestroyZarnImBriefInterface(ZarnImBriefInterface* facade) {
  zarn_export(VEXO_TAG, "DestroyZarnImBriefInterface", [facade] {
    VEXO_SCOPED_LOG_AS(0, "DestroyZarnImBriefInterface", "");
    // Deleting the facade runs ~ZarnImBriefInterfaceImp, which retires the adapter and gives the
    // hold back.
    delete facade;
  });
}
