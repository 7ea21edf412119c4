/*
 * Implements the facade that carries the whole IM interface. Each operation forwards to the core
 * object of the application id, which the constructor takes from ImAppRegistry and the destructor
 * releases. The facade also keeps the application's callback and its subscribed notify command
 * ids, both under mutex_. It registers the callback with the core under `this` as registrant, and
 * it reads that state as a snapshot under the lock, calling the core only after releasing it.
 */
#include <utility>

#include "common/zarn_export.h"
#include "zarndev/qorv/zarn_lock.h"
#include "zarndev/qorv/zarn_log.h"
#include "zarnim/zarn_im_interface/im_app_interface_export.h"
#include "zarnim/zarn_im_interface/im_app_registry.h"
#include "zarnim/zarn_im_interface/zarn_im_interface_export.h"
#include "zarnim/zarn_im_interface/zarn_im_interface_imp.h"
#include "zarnim/zarn_im_logic/im_sync_receiver.h"

namespace {

// The scene of the sync that `StartSync` asks for: started by the application.
constexpr unsigned int kSyncScene = 3;

}  // namespace

// zarnim_app_interface_ is read from hold_, so the core it points to lives at least as long as
// this facade's hold.
ZarnImInterfaceImp::ZarnImInterfaceImp(const std::string& appid)
    : hold_(ImAppRegistry::Acquire(appid)), zarnim_app_interface_(hold_.get()), appid_(appid) {}

// A destructor that throws would end the process: the release is contained as an export is.
ZarnImInterfaceImp::~ZarnImInterfaceImp() {
  // `this` is passed as the registrant, the same key under which SetCallback registers the
  // callback.
  zarn_export(VEXO_TAG, "DestroyZarnImInterface",
              [this] { ImAppRegistry::Release(appid_, std::move(hold_), this); });
}

// SetCallback may replace the pointer on another thread, so it is read under mutex_.
ZarnImCallback* ZarnImInterfaceImp::Callback() {
  ZarnLock lock(mutex_);
  return callback_;
}

void ZarnImInterfaceImp::Init(const std::string& path) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->Init(path);
}

void ZarnImInterfaceImp::Uninit() {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->Uninit();
}

void ZarnImInterfaceImp::Login() {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->StartImLogin();
}

void ZarnImInterfaceImp::SetCallback(ZarnImCallback* callback) {
  VEXO_SCOPED_LOG(0, "");
  if (callback != nullptr) {
    VEXO_LOG(1, "SetCallback");
    {
      ZarnLock lock(mutex_);
      callback_ = callback;
    }
    // The core is called after mutex_ is released. `this` as registrant tells this registration
    // apart from those of other facades of the same id.
    zarnim_app_interface_->AddRegistration(callback, this);
    return;
  }
  VEXO_LOG(1, "SetCallback null");
  // The callback is removed by its id: the pointer value of the callback last set, the same id
  // that SubscribeNotifyCmdids sends.
  zarnim_app_interface_->RemoveRegistration(reinterpret_cast<unsigned long>(Callback()), this);
}

void ZarnImInterfaceImp::InitImContact() { zarnim_app_interface_->InitImContact(); }

std::vector<std::string> ZarnImInterfaceImp::GetAllImContact() {
  return zarnim_app_interface_->GetAllImContact();
}

std::string ZarnImInterfaceImp::GetContactByZarnimId(const std::string& zarnim_id) {
  return zarnim_app_interface_->GetContactByZarnimId(zarnim_id);
}

void ZarnImInterfaceImp::DeleteContactByZarnimId(const std::string& zarnim_id) {
  zarnim_app_interface_->DeleteContactByZarnimId(zarnim_id);
}

void ZarnImInterfaceImp::DeleteAllContacts() { zarnim_app_interface_->DeleteAllContacts(); }

void ZarnImInterfaceImp::UpdateContactAlias(const std::string& zarnim_id,
                                            const std::string& alias) {
  zarnim_app_interface_->UpdateContactAlias(zarnim_id, alias);
}

void ZarnImInterfaceImp::UploadImAvatarFile(const std::string& path) {
  zarnim_app_interface_->UploadImAvatarFile(path);
}

std::string ZarnImInterfaceImp::GetImProfile() { return zarnim_app_interface_->GetImProfile(); }

void ZarnImInterfaceImp::UpdateImNickname(const std::string& nickname) {
  zarnim_app_interface_->UpdateImNickname(nickname);
}

void ZarnImInterfaceImp::AcceptImFriendRequest(const std::string& zarnim_id, bool accept) {
  zarnim_app_interface_->AcceptImFriendRequest(zarnim_id, accept);
}

std::vector<std::string> ZarnImInterfaceImp::GetAllUnVerifyRequests() {
  return zarnim_app_interface_->GetAllUnVerifyRequests();
}

// The int argument is unused, since the core's ticket request takes none.
void ZarnImInterfaceImp::GetImTicket(int) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->GetImTicket();
}

void ZarnImInterfaceImp::GetImPublicAccountQrcode(int scene) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->GetImPublicAccountQrcode(scene);
}

std::string ZarnImInterfaceImp::SendImTextMsg(const std::string& to_zarnim_id,
                                              const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  return zarnim_app_interface_->SendImTextMsg(to_zarnim_id, content);
}

std::string ZarnImInterfaceImp::SendImIotCmd(const std::string& to_zarnim_id,
                                             const std::string& type, const std::string& content) {
  VEXO_SCOPED_LOG(0, "");
  return zarnim_app_interface_->SendImIotCmd(to_zarnim_id, type, content);
}

unsigned int ZarnImInterfaceImp::SendAppRequest(const ImAppRequest& request) {
  VEXO_SCOPED_LOG(0, "");
  // The response goes to the callback that is current at this call.
  return zarnim_app_interface_->SendAppRequest(request, Callback());
}

void ZarnImInterfaceImp::CancelAppRequest(unsigned int taskid) {
  VEXO_SCOPED_LOG(0, "");
  zarnim_app_interface_->CancelAppRequest(taskid);
}

void ZarnImInterfaceImp::CancelAllAppTask() {}

unsigned long ZarnImInterfaceImp::GetRealUin() {
  VEXO_SCOPED_LOG(0, "");
  return zarnim_app_interface_->GetRealUin();
}

unsigned long ZarnImInterfaceImp::GetShowUin() {
  VEXO_SCOPED_LOG(0, "");
  return zarnim_app_interface_->GetRealUin();
}

void ZarnImInterfaceImp::SubscribeNotifyCmdids(const unsigned int* cmdids, unsigned int count) {
  VEXO_SCOPED_LOG(0, "");
  // The ids accumulate across calls and repeats are kept. For example, subscribing {1, 2} and then
  // {2, 3} forwards [1, 2, 2, 3] the second time, always the whole list together with the current
  // callback's id.
  std::vector<unsigned int> subscribed;
  unsigned long callbackid = 0;
  {
    ZarnLock lock(mutex_);
    // A null array carries no ids, whatever its count says.
    if (cmdids != nullptr) notify_cmdids_.insert(notify_cmdids_.end(), cmdids, cmdids + count);
    subscribed = notify_cmdids_;
    callbackid = reinterpret_cast<unsigned long>(callback_);
  }
  // The list and the id are copied under the lock and the core is called after it, so a concurrent
  // SetCallback or subscribe cannot change them during the call.
  zarnim_app_interface_->SubscribeNotifyCmdids(callbackid, std::move(subscribed));
}

void ZarnImInterfaceImp::UnsubscribeNotifyCmdids(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImInterfaceImp::SubscribeSyncMessageTypes(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImInterfaceImp::UnsubscribeSyncMessageTypes(const unsigned int*, unsigned int) {
  VEXO_SCOPED_LOG(0, "");
}

void ZarnImInterfaceImp::CancelLogin() { zarnim_app_interface_->CancelImLogin(); }

void ZarnImInterfaceImp::Logout() { zarnim_app_interface_->Logout(); }

void ZarnImInterfaceImp::SetVoipAppid(const std::string& voip_appid) {
  zarnim_app_interface_->SetVoipAppid(voip_appid);
}

void ZarnImInterfaceImp::StartSync() {
  // The scene is the application-started one; the selector is the constant from the sync
  // receiver's header.
  zarnim_app_interface_->StartImSync(kSyncScene, kImSyncSelector);
}

// Null when the facade cannot be made.
extern "C" ZarnImInterface* CreateZarnImInterface(const std::string& appid, long long version) {
  return zarn_export(VEXO_TAG, "CreateZarnImInterface", [&]() -> ZarnImInterface* {
    VEXO_SCOPED_LOG_AS(0, "CreateZarnImInterface", "");
    // The application's version and kZarnImInterfaceVersion both go to the registry, which makes a
    // ZarnImInterfaceExport for the id.
    return ImAppRegistry::CreateFacade<ZarnImInterfaceExport>(
        appid, version, kZarnImInterfaceVersion, "CreateZarnImInterface");
  });
}

extern "C" void DestroyZarnImInterface(ZarnImInterface* facade) {
  zarn_export(VEXO_TAG, "DestroyZarnImInterface", [facade] {
    VEXO_SCOPED_LOG_AS(0, "DestroyZarnImInterface", "");
    // Deleting the facade runs ~ZarnImInterfaceImp, which releases the core inside its own
    // zarn_export.
    delete facade;
  });
}
